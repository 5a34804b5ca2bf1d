/*
 * Keeps secrets in the database encrypted with AES-256-GCM under a key that Argon2id derives from
 * a master passphrase. The key itself is not stored: the single vault_meta row holds the salt and
 * a known label sealed under the key, and a key counts as right when it opens that label. Creating
 * or unlocking the vault yields the key, which the caller then passes to the calls that seal or
 * open values. Changing the passphrase rewrites the label and the secrets in one transaction, so
 * both stay under the same key.
 */
#include "store/vault.h"
#include "core/text.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <climits>
#include <memory>

namespace vrlq::store {

namespace {

// The largest plaintext one AES-GCM message may carry here (the mode allows a little less
// than 2^36 bytes under one nonce).
constexpr std::uint64_t kMaxPlaintext = std::uint64_t(1) << 36;
// EVP takes int lengths: longer inputs go through in pieces.
constexpr std::size_t kEvpChunk = std::size_t(1) << 30;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Returns a context ready for data, or an empty pointer when any step fails. The order matters:
// the cipher is chosen first, then the nonce length is set, and only then are key and nonce
// loaded, because the nonce is read at the length in force at that moment.
CipherCtx gcm_context(const VaultKey& key, std::string_view nonce, bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return ctx;
    auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv, encrypt) != 1)
        ctx.reset();
    return ctx;
}

// Runs `in` through the cipher into `out` (same length); false on failure.
bool cipher_update(EVP_CIPHER_CTX* ctx, const char* in, std::size_t n, char* out) {
    // With n = 2.5 GiB the pieces are 1 GiB, 1 GiB and 0.5 GiB. With n = 0 the loop does not run
    // and the call succeeds, which is how an empty secret passes through.
    for (std::size_t done = 0; done < n;) {
        int piece = static_cast<int>(std::min(kEvpChunk, n - done));
        int written = 0;
        // GCM gives out as many bytes as it takes in, so a different count means failure; it also
        // keeps the input and output offsets equal.
        if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out + done), &written,
                             reinterpret_cast<const unsigned char*>(in + done), piece) != 1 ||
            written != piece)
            return false;
        done += static_cast<std::size_t>(piece);
    }
    return true;
}

// libargon2 names its refusals with a capital ("Salt is too short"); ours are lower case.
std::string argon2_reason(int rc) {
    std::string reason = argon2_error_message(rc);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return reason;
}

}  // namespace

void wipe(std::string& s) {
    // Covers the whole capacity, not just the current size, since bytes of an earlier, longer
    // value can remain past the end. OPENSSL_cleanse is used because a plain memset before the
    // clear could be optimized away.
    OPENSSL_cleanse(s.data(), s.capacity());
    s.clear();
}

void VaultKey::clear() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// The same passphrase and salt give the same key only while the pass, memory and lane constants
// stay unchanged. Unlocking reads back just the salt, so changing a constant would make existing
// vaults refuse their right passphrase.
VaultKey derive_vault_key(std::string_view passphrase, std::string_view salt) {
    VaultKey key;
    // libargon2 takes 32-bit lengths; a longer input would be cut short silently.
    int rc = ARGON2_OK;
    if (passphrase.size() > UINT32_MAX)
        rc = ARGON2_PWD_TOO_LONG;
    else if (salt.size() > UINT32_MAX)
        rc = ARGON2_SALT_TOO_LONG;
    else
        rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, passphrase.data(), passphrase.size(),
                               salt.data(), salt.size(), key.data(), kVaultKeyBytes);
    if (rc != ARGON2_OK) {
        key.clear();
        throw Error("key derivation failed: " + argon2_reason(rc));
    }
    return key;
}

// Used for both nonces and salts. It throws when the generator fails, so the zero-filled buffer is
// never returned in place of random bytes.
std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw Error("the system's random generator failed");
    return out;
}

// Each call draws a new nonce, because GCM loses its protection when a nonce is used twice under
// one key. Sealing the same value twice therefore gives different results, and the nonce has to be
// stored beside the ciphertext.
Sealed seal_secret(const VaultKey& key, std::string_view plaintext) {
    const Error failed("encryption failed");
    if (plaintext.size() > kMaxPlaintext) throw failed;
    Sealed s;
    s.nonce = random_bytes(kVaultNonceBytes);
    auto ctx = gcm_context(key, s.nonce, true);
    if (!ctx) throw failed;
    // The tag is appended to the encrypted bytes: for a 5-byte plaintext they take offsets 0 to 4
    // and the tag starts at offset 5. open_secret splits the value at the same place.
    s.ciphertext.resize(plaintext.size() + kVaultTagBytes);
    unsigned char final_block[EVP_MAX_BLOCK_LENGTH];  // GCM writes nothing at the end
    int tail = 0;
    if (!cipher_update(ctx.get(), plaintext.data(), plaintext.size(), s.ciphertext.data()) ||
        EVP_EncryptFinal_ex(ctx.get(), final_block, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kVaultTagBytes),
                            s.ciphertext.data() + plaintext.size()) != 1)
        throw failed;
    return s;
}

SecretText open_secret(const VaultKey& key, std::string_view nonce, std::string_view ciphertext) {
    if (nonce.size() != kVaultNonceBytes) throw Error("bad nonce length");
    const Error failed("decryption failed");
    // A refused tag leaves its reason in this thread's OpenSSL error queue; nobody reads it.
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clear_errors;
    // The lower bound also keeps the subtraction below from wrapping around. A ciphertext exactly
    // as long as the tag is accepted and stands for an empty secret.
    if (ciphertext.size() < kVaultTagBytes || ciphertext.size() > kMaxPlaintext + 32) throw failed;
    auto ctx = gcm_context(key, nonce, false);
    if (!ctx) throw failed;
    std::size_t n = ciphertext.size() - kVaultTagBytes;
    std::string tag(ciphertext.substr(n));
    // Filled before the tag has been checked, so these bytes must not leave the function until the
    // final call succeeds; any failure throws instead of returning them.
    SecretText plain(n);
    unsigned char final_block[EVP_MAX_BLOCK_LENGTH];  // GCM writes nothing at the end
    int tail = 0;
    // EVP_DecryptFinal_ex compares the tag in constant time.
    if (!cipher_update(ctx.get(), ciphertext.data(), n, plain.data()) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kVaultTagBytes), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), final_block, &tail) != 1)
        throw failed;
    return plain;
}

bool vault_exists(Database& db) {
    auto st = db.prepare("SELECT COUNT(*) FROM vault_meta WHERE id = 1");
    st.one();
    return st.integer(0) > 0;
}

// A wrong passphrase still derives a key, just a different one, and shows up only when the label's
// tag is refused. A label that cannot be opened for another reason gives the same message. Without
// a vault row, one() throws its own "no rows" error before any derivation.
VaultKey unlock_vault(Database& db, std::string_view passphrase) {
    auto st = db.prepare("SELECT salt, verifier, verifier_iv FROM vault_meta WHERE id = 1");
    st.one();
    std::string salt = st.blob(0), verifier = st.blob(1), verifier_iv = st.blob(2);
    VaultKey key = derive_vault_key(passphrase, salt);
    try {
        if (open_secret(key, verifier_iv, verifier).str() == kVerifierLabel) return key;
    } catch (const Error&) {
    }
    throw Error(kWrongPassphrase);
}

// An absent row, a refused tag, a database error and a value that is not UTF-8 all come back as
// nullopt. A caller that must tell an absent secret from an unreadable one can ask secret_stored,
// which needs no key.
std::optional<SecretText> read_secret(Database& db, const VaultKey& key, const std::string& secret_ref) {
    try {
        auto st = db.prepare("SELECT nonce, ciphertext FROM vault_secret WHERE secret_ref = ?1");
        st.bind(1, secret_ref);
        if (!st.step()) return std::nullopt;
        SecretText plain = open_secret(key, st.blob(0), st.blob(1));
        if (!is_valid_utf8(plain.str())) return std::nullopt;
        return plain;
    } catch (const Error&) {
        return std::nullopt;
    }
}

bool secret_stored(Database& db, const std::string& secret_ref) {
    auto st = db.prepare("SELECT 1 FROM vault_secret WHERE secret_ref = ?1");
    st.bind(1, secret_ref);
    return st.step();
}

std::vector<StoredSecret> list_secrets(Database& db) {
    auto st = db.prepare("SELECT secret_ref, updated_at FROM vault_secret ORDER BY secret_ref");
    std::vector<StoredSecret> out;
    while (st.step()) out.push_back({st.text(0), st.integer(1)});
    return out;
}

namespace {

// Writes the vault_meta row with `sql` (?1 salt, ?2 verifier, ?3 verifier_iv): the label sealed
// under the key derived from that salt.
void write_meta(Database& db, const char* sql, const std::string& salt, const VaultKey& key) {
    // The salt must be the one this key was derived from; otherwise the next unlock derives
    // another key and cannot open the label.
    Sealed verifier = seal_secret(key, kVerifierLabel);
    auto st = db.prepare(sql);
    st.bind_blob(1, salt.data(), salt.size());
    st.bind_blob(2, verifier.ciphertext.data(), verifier.ciphertext.size());
    st.bind_blob(3, verifier.nonce.data(), verifier.nonce.size());
    st.run();
}

}  // namespace

// The key is returned so that the caller can use the new vault at once, without a second
// derivation. An existing vault is reported before an empty passphrase.
VaultKey create_vault(Database& db, std::string_view master) {
    // Checked and written under the write lock: of two running copies creating at once, the
    // second is told that a vault exists.
    return immediate_transaction(db, [&] {
        if (vault_exists(db)) throw Error(kVaultExists);
        if (master.empty()) throw Error(kEmptyMaster);
        std::string salt = random_bytes(kVaultSaltBytes);
        VaultKey key = derive_vault_key(master, salt);
        write_meta(db, "INSERT INTO vault_meta (id, salt, verifier, verifier_iv) VALUES (1, ?1, ?2, ?3)", salt, key);
        return key;
    });
}

// Replaces the nonce and ciphertext together when the reference already exists, as neither can be
// opened without its partner. The key is not compared with the vault's here;
// store_secret_under_current_key does that first.
void store_secret(Database& db, const VaultKey& key, const std::string& secret_ref, std::string_view value) {
    Sealed s = seal_secret(key, value);
    auto st = db.prepare(
        "INSERT INTO vault_secret (secret_ref, nonce, ciphertext, updated_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(secret_ref) DO UPDATE SET nonce = excluded.nonce, ciphertext = excluded.ciphertext, "
        "updated_at = excluded.updated_at");
    st.bind(1, secret_ref);
    st.bind_blob(2, s.nonce.data(), s.nonce.size());
    st.bind_blob(3, s.ciphertext.data(), s.ciphertext.size());
    st.bind(4, vault_timestamp_now());
    st.run();
}

// Tells whether the key still opens the stored label, without a new derivation. It turns false
// once the vault has been re-keyed or its row is gone.
bool vault_key_current(Database& db, const VaultKey& key) {
    auto st = db.prepare("SELECT verifier, verifier_iv FROM vault_meta WHERE id = 1");
    if (!st.step()) return false;
    try {
        return open_secret(key, st.blob(1), st.blob(0)).str() == kVerifierLabel;
    } catch (const Error&) {
        return false;
    }
}

void store_secret_under_current_key(Database& db, const VaultKey& key, const std::string& secret_ref,
                                    std::string_view value) {
    // Check and write share one write lock, so a re-key cannot slip in between and leave this
    // secret sealed under the former key. immediate_transaction issues its own BEGIN, so the
    // caller must not already have a transaction open.
    immediate_transaction(db, [&] {
        if (!vault_key_current(db, key)) throw Error(kVaultChangedElsewhere);
        store_secret(db, key, secret_ref, value);
    });
}

bool forget_secret(Database& db, const std::string& secret_ref) {
    auto st = db.prepare("DELETE FROM vault_secret WHERE secret_ref = ?1");
    st.bind(1, secret_ref);
    st.run();
    return db.changes() > 0;
}

std::size_t rekey_vault(Database& db, std::string_view old_master, std::string_view new_master) {
    if (new_master.empty()) throw Error(kEmptyMaster);
    // The two key derivations take most of the time: they run before the write lock is taken, so
    // another running copy storing a secret waits only for the rewrite.
    VaultKey old_key = unlock_vault(db, old_master);
    std::string salt = random_bytes(kVaultSaltBytes);
    VaultKey new_key = derive_vault_key(new_master, salt);
    return immediate_transaction(db, [&] {
        if (!vault_key_current(db, old_key)) throw Error(kVaultChangedElsewhere);  // re-keyed meanwhile
        std::vector<StoredSecret> listed = list_secrets(db);
        std::vector<SecretText> plain;
        plain.reserve(listed.size());
        // Every secret is decrypted before the first write. One that cannot be read aborts the
        // whole change, and the rollback leaves the old passphrase valid. Since failures throw,
        // plain[i] belongs to listed[i].
        for (const StoredSecret& s : listed) {
            auto value = read_secret(db, old_key, s.secret_ref);
            if (!value) throw Error("`" + s.secret_ref + "` could not be read with the old passphrase");
            plain.push_back(std::move(*value));
        }
        write_meta(db, "UPDATE vault_meta SET salt = ?1, verifier = ?2, verifier_iv = ?3 WHERE id = 1", salt, new_key);
        auto update = db.prepare("UPDATE vault_secret SET nonce = ?1, ciphertext = ?2 WHERE secret_ref = ?3");
        for (std::size_t i = 0; i < listed.size(); ++i) {
            Sealed s = seal_secret(new_key, plain[i].str());
            // SQLite refuses new bindings on a statement that has run until it is reset.
            // updated_at is left alone, as the secret's value has not changed.
            update.reset().bind_blob(1, s.nonce.data(), s.nonce.size());
            update.bind_blob(2, s.ciphertext.data(), s.ciphertext.size());
            update.bind(3, listed[i].secret_ref);
            update.run();
        }
        return listed.size();
    });
}

std::int64_t vault_timestamp_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // A clock set before 1970 gives a negative count, which is stored as 0.
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace vrlq::store
