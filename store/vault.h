#pragma once
// The vault in "inventory.db": secrets sealed one by one with AES-256-GCM under a key derived
// from the master passphrase with Argon2id, and a verifier that tells a right passphrase from a
// wrong one. The key is never stored; every key and plaintext is wiped when it is dropped.
//
// Tables: vault_meta (one row: salt, verifier = the label sealed under the key, verifier_iv)
// and vault_secret (secret_ref, nonce, ciphertext = encrypted bytes + 16-byte tag, updated_at).
// The caller holds the `db` lock for every call here.
#include "store/sqlite.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrlq::store {

inline constexpr std::size_t kVaultKeyBytes = 32;
inline constexpr std::size_t kVaultSaltBytes = 16;
inline constexpr std::size_t kVaultNonceBytes = 12;
inline constexpr std::size_t kVaultTagBytes = 16;
// Argon2id parameters: version 0x13, 64 MiB, 3 passes, 1 lane. Every copy of the program that
// opens the same database must use the same ones.
inline constexpr std::uint32_t kArgonMemoryKiB = 65536;
inline constexpr std::uint32_t kArgonPasses = 3;
inline constexpr std::uint32_t kArgonLanes = 1;
// Sealed into vault_meta.verifier; exactly 20 ASCII bytes, never to change.
inline constexpr std::string_view kVerifierLabel = "vorlantique-vault-v1";
static_assert(kVerifierLabel.size() == 20);

// Overwrites a string's whole buffer with zero bytes and empties it.
void wipe(std::string& s);

// A text that is wiped when dropped (a decrypted secret, an answer kept for later).
class SecretText {
public:
    SecretText() = default;
    // Takes the text over; what a short text leaves behind in `s` is wiped too.
    explicit SecretText(std::string s) : s_(std::move(s)) { wipe(s); }
    // `n` zero bytes to be filled through data().
    explicit SecretText(std::size_t n) : s_(n, '\0') {}
    SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) { wipe(o.s_); }
    SecretText& operator=(SecretText&& o) noexcept {
        if (this != &o) {
            wipe(s_);
            s_ = std::move(o.s_);
            wipe(o.s_);
        }
        return *this;
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipe(s_); }
    const std::string& str() const { return s_; }
    char* data() { return s_.data(); }

private:
    std::string s_;
};

// The 32-byte AES-256 key. Made only by derive_vault_key; wiped when dropped or replaced.
class VaultKey {
public:
    VaultKey() = default;
    VaultKey(const VaultKey& o) = default;
    VaultKey(VaultKey&& o) noexcept : bytes_(o.bytes_) { o.clear(); }
    VaultKey& operator=(const VaultKey& o) {
        bytes_ = o.bytes_;
        return *this;
    }
    VaultKey& operator=(VaultKey&& o) noexcept {
        bytes_ = o.bytes_;
        if (this != &o) o.clear();
        return *this;
    }
    ~VaultKey() { clear(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint8_t* data() { return bytes_.data(); }
    void clear();

private:
    std::array<std::uint8_t, kVaultKeyBytes> bytes_{};
};

// Argon2id over the passphrase's UTF-8 bytes as typed. Takes about a third of a second and
// 64 MiB: run it on the blocking pool. Throws "key derivation failed: {reason}".
VaultKey derive_vault_key(std::string_view passphrase, std::string_view salt);

// `n` bytes from the system's random generator.
std::string random_bytes(std::size_t n);

struct Sealed {
    std::string nonce;       // 12 bytes, fresh for every call
    std::string ciphertext;  // encrypted bytes followed by the 16-byte tag
};
// Throws "encryption failed".
Sealed seal_secret(const VaultKey& key, std::string_view plaintext);
// Throws "bad nonce length" or "decryption failed" (wrong key, altered bytes).
SecretText open_secret(const VaultKey& key, std::string_view nonce, std::string_view ciphertext);

// Reads of the tables.
bool vault_exists(Database& db);
// The key of the stored vault; "wrong passphrase" when the verifier does not open to the label,
// "Query returned no rows" when there is no vault.
VaultKey unlock_vault(Database& db, std::string_view passphrase);
// The stored secret, or none when there is none, it does not open under the key or is not
// UTF-8, or the database fails.
std::optional<SecretText> read_secret(Database& db, const VaultKey& key, const std::string& secret_ref);
// Whether a row is stored for the reference (opened or not).
bool secret_stored(Database& db, const std::string& secret_ref);
struct StoredSecret {
    std::string secret_ref;
    std::int64_t updated_at;
};
// Ascending by reference (byte order); no value is read.
std::vector<StoredSecret> list_secrets(Database& db);

// Writes of the tables.
inline constexpr const char* kVaultExists = "a vault already exists";
inline constexpr const char* kEmptyMaster = "the master passphrase cannot be empty";
inline constexpr const char* kWrongPassphrase = "wrong passphrase";
inline constexpr const char* kVaultChangedElsewhere =
    "the vault's passphrase was changed by another copy of the program — unlock it again";

// Whether `key` still opens the stored verifier: false once another running copy has re-keyed the
// vault (or there is no vault). One AES-GCM open, no key derivation.
bool vault_key_current(Database& db, const VaultKey& key);

// Creates the vault and returns its key. Refuses an existing vault, then an empty passphrase.
VaultKey create_vault(Database& db, std::string_view master);
// Stores or replaces one secret, stamped with the current time.
void store_secret(Database& db, const VaultKey& key, const std::string& secret_ref, std::string_view value);
// store_secret for a key held since an unlock: checked against the verifier and written in one
// transaction under the write lock, so a re-key by another copy lands wholly before or after it.
// A key the vault no longer opens with is refused with kVaultChangedElsewhere, never written.
void store_secret_under_current_key(Database& db, const VaultKey& key, const std::string& secret_ref,
                                    std::string_view value);
// True when a row was deleted.
bool forget_secret(Database& db, const std::string& secret_ref);
// Changes the master passphrase: a new salt and verifier, every secret sealed again under the new
// key (updated_at kept), all in one transaction that holds the write lock from the first read of
// the secrets, so a secret stored meanwhile by another running copy cannot be left under the old
// key. The keys are derived before that; a vault re-keyed by another copy in between is refused
// with kVaultChangedElsewhere. On any failure nothing is changed. Returns the number of secrets.
std::size_t rekey_vault(Database& db, std::string_view old_master, std::string_view new_master);

// Seconds since 1970 for updated_at; 0 for a clock set before 1970.
std::int64_t vault_timestamp_now();

}  // namespace vrlq::store
