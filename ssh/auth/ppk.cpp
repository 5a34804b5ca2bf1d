/*
 * Turns the text of a PuTTY key file into an unencrypted OpenSSH private key in memory. decode_ppk
 * drives the work: it checks the headers, splits the text into headers and base64 blocks, derives
 * the keys for the file's version, decrypts, checks the MAC and only then rewrites the fields in
 * OpenSSH's layout. The MAC covers the decrypted private block, so decryption has to come first
 * and a wrong passphrase shows up only at the MAC. Key material travels in holders that wipe
 * themselves, so a throw at any step still clears them. openssh_key_text is the last stage and can
 * also be called alone with fields already in PuTTY's layout.
 */
#include "ssh/auth/ppk.h"
#include "core/text.h"
#include "ssh/keys/wire_buffer.h"
#include "ssh/wire_reader.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <charconv>
#include <map>
#include <memory>
#include <vector>

namespace vrlq::ssh {

PpkError PpkError::not_ppk() { return {Kind::NotPpk, "not a PuTTY private key file"}; }
PpkError PpkError::version(std::uint32_t version) {
    return {Kind::Version,
            "this is a .ppk version " + std::to_string(version) + " file; only versions 2 and 3 are supported"};
}
PpkError PpkError::missing_header(std::string_view name) {
    return {Kind::MissingHeader, "the file has no `" + std::string(name) + "` header"};
}
PpkError PpkError::bad_header(std::string_view name) {
    return {Kind::BadHeader, "the `" + std::string(name) + "` header is malformed"};
}

PpkError PpkError::too_costly(std::uint32_t memory_kib, std::uint32_t passes) {
    return {Kind::TooCostly, "the key file asks Argon2 for `Argon2-Memory` " + std::to_string(memory_kib) +
                                 " KiB over `Argon2-Passes` " + std::to_string(passes) +
                                 ", far beyond what PuTTY writes \u2014 at most 1 GiB for one pass in all is taken"};
}

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away.
OpensshKeyText::~OpensshKeyText() { OPENSSL_cleanse(pem_.data(), pem_.size()); }

namespace {

// The version number follows the dash inside the header's name, and the header's value is the
// algorithm: "PuTTY-User-Key-File-3: ssh-ed25519" is version 3 with an Ed25519 key.
constexpr std::string_view kVersionPrefix = "PuTTY-User-Key-File-";
// The name without a number, for the error when the number itself cannot be read.
constexpr std::string_view kVersionHeader = "PuTTY-User-Key-File";

// Bytes that hold secrets on their way through, wiped when dropped.
struct Secret {
    std::vector<std::uint8_t> b;
    Secret() = default;
    explicit Secret(std::size_t n) : b(n, 0) {}
    // Deleting the copies also leaves the type without a move, so a Secret stays where it was
    // made. Functions fill one through a reference or move a vector into `b`.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { OPENSSL_cleanse(b.data(), b.size()); }
};

// The views point into `text`, which must outlive them. Empty lines are kept because the block
// counts refer to lines, but a final newline adds none: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

struct HeaderLine {
    std::string_view name, value;
};
// Splits at the first colon, so a value may hold colons itself: "Comment: a:b" gives "Comment" and
// "a:b".
std::optional<HeaderLine> header_of(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return HeaderLine{trim_ascii_space(line.substr(0, colon)), trim_ascii_space(line.substr(colon + 1))};
}

// Unsigned decimal that fits 32 bits, with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    // from_chars does not accept a plus sign, so it is removed first. "+13" gives 13, while "",
    // "+", "12x" and "4294967296" (one past 32 bits) give nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

[[noreturn]] void damaged(std::string_view why) { throw Error("the key file is damaged: " + std::string(why)); }

// The file's headers by name (the last one wins) and its two base64 blocks.
struct PpkFile {
    std::map<std::string, std::string, std::less<>> headers;
    std::string public_b64, private_b64;  // the private block is the key itself in a plain file

    PpkFile() = default;
    // Declaring the destructor suppresses the implicit move, so it is asked for here; the type
    // stays uncopyable, which keeps the private block in one place.
    PpkFile(PpkFile&&) = default;
    ~PpkFile() { OPENSSL_cleanse(private_b64.data(), private_b64.size()); }

    const std::string& need(std::string_view name) const {
        auto it = headers.find(name);
        if (it == headers.end()) throw PpkError::missing_header(name);
        return it->second;
    }
    // A value above `max` is reported as malformed, just like text that is no number. Zero passes,
    // so callers that cannot take it must check for it.
    std::uint32_t number(std::string_view name, std::uint32_t max) const {
        auto v = parse_u32(need(name));
        if (!v || *v > max) throw PpkError::bad_header(name);
        return *v;
    }
};

PpkFile read_ppk(std::string_view text) {
    PpkFile f;
    auto lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto h = header_of(lines[i]);
        if (!h) continue;
        std::string name(h->name);
        if (name == "Public-Lines" || name == "Private-Lines") {
            auto n = parse_u32(h->value);
            // Only the lines after this one can belong to the block: in a file of 10 lines, a
            // count at index 7 may be at most 2. The subtraction cannot wrap because i is below
            // lines.size(), and the check keeps the loop below within the vector.
            if (!n || *n > lines.size() - i - 1) throw PpkError::bad_header(name);
            std::string& block = name == "Public-Lines" ? f.public_b64 : f.private_b64;
            // A repeated block replaces the earlier one, as a repeated header does.
            block.clear();
            // Advancing the outer index consumes the block's lines, so they are not looked at as
            // headers. They are joined without breaks into one base64 string.
            for (std::uint32_t k = 0; k < *n; ++k) block += trim_ascii_space(lines[++i]);
            continue;
        }
        f.headers[name] = std::string(h->value);
    }
    return f;
}

// An absent block and one of zero lines both arrive as an empty string, and both are reported as a
// missing header.
std::vector<std::uint8_t> decode_base64_block(const std::string& b64, std::string_view what) {
    if (b64.empty()) throw PpkError::missing_header(what);
    auto bytes = base64_decode(b64);
    if (!bytes) damaged("the `" + std::string(what) + "` block is not base64");
    return std::move(*bytes);
}

// An empty string decodes to zero bytes, not to a failure; an odd number of digits fails.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    std::vector<std::uint8_t> out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto [end, ec] = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, out[i], 16);
        // Both digits must be consumed: for "4g" from_chars succeeds after one character, and only
        // the end pointer shows the bad digit.
        if (ec != std::errc() || end != s.data() + 2 * i + 2) return std::nullopt;
    }
    return out;
}

// The cipher key, IV and MAC key for one file and passphrase.
struct Keys {
    // The IV starts as zeros and stays so for version 2, which derives none. The MAC key starts
    // empty and is sized by the derivation.
    Secret cipher{32}, iv{16}, mac;
};

// SHA-1 over the pieces one after another.
void sha1(std::initializer_list<std::string_view> pieces, std::uint8_t* out) {
    // After a failure the remaining steps are skipped, yet the context is freed in every case
    // before the throw.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1;
    for (auto piece : pieces) ok = ok && EVP_DigestUpdate(ctx, piece.data(), piece.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw Error("SHA-1 is not available");
}

void derive_v2(Keys& k, bool encrypted, std::string_view pass) {
    if (encrypted) {
        // Two 20-byte digests give 40 bytes, of which the first 32 become the AES-256 key. They
        // differ only in the last byte of the four-byte counter hashed before the passphrase.
        Secret digest(2 * SHA_DIGEST_LENGTH);
        for (char counter = 0; counter < 2; ++counter) {
            const char seq[4] = {0, 0, 0, counter};
            // The length is given explicitly because the counter bytes are zeros, which would end
            // a C string at once.
            sha1({std::string_view(seq, 4), pass}, digest.b.data() + counter * SHA_DIGEST_LENGTH);
        }
        std::copy_n(digest.b.begin(), 32, k.cipher.b.begin());
    }
    // Version 2 has a MAC key even for a plain file: `pass` is then empty and the hash covers the
    // fixed text alone.
    k.mac.b.resize(SHA_DIGEST_LENGTH);
    sha1({"putty-private-key-file-mac-key", pass}, k.mac.b.data());
}

void derive_v3(Keys& k, const PpkFile& f, bool encrypted, std::string_view pass, const Argon2Limits& limits) {
    if (!encrypted) return;  // the MAC key is empty
    const std::string& kdf = f.need("Key-Derivation");
    argon2_type type;
    if (kdf == "Argon2id") type = Argon2_id;
    else if (kdf == "Argon2i") type = Argon2_i;
    else if (kdf == "Argon2d") type = Argon2_d;
    else throw PpkError::bad_header("Key-Derivation");
    // The limits are applied before argon2_hash runs, since it allocates the memory the file asks
    // for.
    std::uint32_t memory = f.number("Argon2-Memory", limits.memory_kib);
    std::uint32_t passes = f.number("Argon2-Passes", limits.passes);
    std::uint32_t lanes = f.number("Argon2-Parallelism", limits.parallelism);
    auto salt = decode_hex(f.need("Argon2-Salt"));
    // number() bounds these values only from above, so zero is refused here, under the name of the
    // header at fault.
    if (!salt || lanes == 0 || passes == 0) throw PpkError::bad_header(!salt ? "Argon2-Salt" : lanes == 0 ? "Argon2-Parallelism" : "Argon2-Passes");
    // One Argon2 output is cut into three: bytes 0 to 31 are the cipher key, 32 to 47 the IV and
    // 48 to 79 the MAC key. The order is part of the file format.
    Secret out(32 + 16 + 32);
    int rc = argon2_hash(passes, memory, lanes, pass.data(), pass.size(), salt->data(), salt->size(), out.b.data(),
                         out.b.size(), nullptr, 0, type, ARGON2_VERSION_13);
    if (rc != ARGON2_OK) throw Error(std::string("key derivation failed: ") + argon2_error_message(rc));
    std::copy_n(out.b.begin(), 32, k.cipher.b.begin());
    std::copy_n(out.b.begin() + 32, 16, k.iv.b.begin());
    k.mac.b.assign(out.b.begin() + 48, out.b.end());
}

// Decrypts in place. A wrong key still succeeds here and leaves garbage, which the caller's MAC
// check detects. OpenSSL's own padding is turned off because the block carries PuTTY's padding,
// which OpenSSL would reject.
void decrypt_cbc(Secret& data, const Keys& k) {
    if (data.b.empty() || data.b.size() % 16) damaged("the private block is not a whole number of cipher blocks");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0, tail = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k.cipher.b.data(), k.iv.b.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_DecryptUpdate(ctx.get(), data.b.data(), &len, data.b.data(), static_cast<int>(data.b.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), data.b.data() + len, &tail) == 1;
    if (!ok) throw Error("AES-256-CBC is not available");
}

// The openssh-key-v1 body: the public blob as it is, and the private fields in OpenSSH's order.
// A short blob is a damaged file.
std::vector<std::uint8_t> openssh_body(std::string_view algorithm, std::span<const std::uint8_t> pub,
                                       std::span<const std::uint8_t> priv, std::string_view comment) try {
    // `p` walks the public blob and `s` the private fields, so the order of the reads below is the
    // .ppk field order. Bytes left in `priv` after the last field are ignored; an encrypted file
    // has its cipher padding there.
    WireReader p(pub), s(priv);
    if (p.text() != algorithm) damaged("the public key is not of the type the file names");
    WireBuffer section;
    const std::uint32_t check = 0x5650504b;  // the file is not encrypted, so any matching pair will do
    section.u32(check);
    section.u32(check);
    section.string(algorithm);
    if (algorithm == "ssh-ed25519") {
        auto pk = p.string();
        auto seed = s.string();
        if (pk.size() != 32 || seed.size() != 32) damaged("the Ed25519 key has the wrong length");
        section.string(pk);
        // OpenSSH stores the Ed25519 private key as one 64-byte string, the 32-byte seed followed
        // by the 32-byte public key.
        section.u32(64);
        section.raw(seed.data(), seed.size());
        section.raw(pk.data(), pk.size());
    } else if (algorithm.starts_with("ecdsa-sha2-")) {
        auto curve = p.string();
        auto point = p.string();
        section.string(curve);
        section.string(point);
        section.string(s.string());
    } else if (algorithm == "ssh-rsa") {
        auto e = p.string();
        auto n = p.string();
        auto d = s.string();
        auto prime_p = s.string();
        auto prime_q = s.string();
        auto iqmp = s.string();
        // PuTTY keeps e, n in the public blob and d, p, q, iqmp in the private one; OpenSSH wants
        // n, e, d, iqmp, p, q.
        for (auto field : {n, e, d, iqmp, prime_p, prime_q}) section.string(field);
    } else {
        throw Error("`" + std::string(algorithm) + "` keys are not supported in .ppk files");
    }
    section.string(comment);
    // Pads with 1, 2, 3 and so on up to a multiple of 8, as the OpenSSH format requires: a section
    // of 133 bytes gets 1, 2, 3 and ends at 136.
    for (std::uint8_t pad = 1; section.bytes().size() % 8; ++pad) section.raw(&pad, 1);

    WireBuffer body;
    openssh_plain_body(body, pub, section);
    return std::move(body.bytes());
} catch (const WireError&) {
    damaged("a key field is cut short");
}

}  // namespace

bool is_ppk_text(std::string_view text) {
    auto start = text.find_first_not_of(" \t\r\n\f\v");
    return start != std::string_view::npos && text.substr(start).starts_with(kVersionPrefix);
}

PpkHeaders check_ppk_headers(std::string_view text) {
    std::optional<std::uint32_t> version;
    std::optional<std::string_view> encryption;
    std::optional<std::uint32_t> memory, passes;
    for (auto line : split_lines(text)) {
        auto h = header_of(line);
        if (!h) continue;
        // A cost that does not parse stays empty and skips the product check below; the derivation
        // reports it as malformed when it needs it.
        if (h->name == "Argon2-Memory") memory = parse_u32(h->value);
        else if (h->name == "Argon2-Passes") passes = parse_u32(h->value);
        if (h->name.starts_with(kVersionPrefix)) {
            auto v = parse_u32(h->name.substr(kVersionPrefix.size()));
            if (!v) throw PpkError::bad_header(kVersionHeader);
            version = v;
        } else if (h->name == "Encryption") {
            encryption = h->value;
        }
    }
    if (!version) throw PpkError::not_ppk();
    // An unknown version is reported before a missing Encryption header, so a file of another
    // version gets the more useful message.
    if (*version != 2 && *version != 3) throw PpkError::version(*version);
    if (!encryption) throw PpkError::missing_header("Encryption");
    // Refused before any derivation, and before the passphrase is asked for.
    if (memory && passes && std::uint64_t(*memory) * *passes > kMaxArgon2MemoryPassesKib)
        throw PpkError::too_costly(*memory, *passes);
    return {*version, *encryption != "none"};
}

OpensshKeyText decode_ppk(std::string_view text, const std::optional<std::string>& passphrase,
                          const Argon2Limits& limits) {
    // Needed besides the header check, which would accept the version line anywhere in the text;
    // here it has to come first.
    if (!is_ppk_text(text)) throw PpkError::not_ppk();
    const PpkHeaders hd = check_ppk_headers(text);
    const PpkFile f = read_ppk(text);
    const std::string& encryption = f.need("Encryption");
    // The header check treats every value but "none" as encrypted, so an unknown cipher is stopped
    // here.
    if (hd.encrypted && encryption != "aes256-cbc") throw Error("`" + encryption + "` encryption is not supported");
    if (hd.encrypted && !passphrase) throw Error("the key is encrypted and no passphrase was given");

    std::string algorithm;
    for (auto& [name, value] : f.headers)
        if (name.starts_with(kVersionPrefix)) algorithm = value;
    const auto comment_it = f.headers.find("Comment");
    const std::string comment = comment_it == f.headers.end() ? "" : comment_it->second;
    const auto pub = decode_base64_block(f.public_b64, "Public-Lines");
    Secret priv;
    priv.b = decode_base64_block(f.private_b64, "Private-Lines");
    auto mac = decode_hex(f.need("Private-MAC"));
    if (!mac) throw PpkError::bad_header("Private-MAC");

    // For a plain file the passphrase is replaced by an empty one even if given, since the version
    // 2 MAC key depends on it.
    const std::string_view pass = hd.encrypted ? std::string_view(*passphrase) : std::string_view();
    Keys keys;
    if (hd.version == 2) derive_v2(keys, hd.encrypted, pass);
    else derive_v3(keys, f, hd.encrypted, pass, limits);
    if (hd.encrypted) decrypt_cbc(priv, keys);

    // The MAC input is these five fields in this order, each with its length in front. The private
    // block goes in decrypted and with its padding, so neither may be altered before this point.
    WireBuffer signed_data;
    signed_data.string(algorithm);
    signed_data.string(encryption);
    signed_data.string(comment);
    signed_data.string(pub);
    signed_data.string(priv.b);
    // Version 2 files carry a 20-byte HMAC-SHA-1, version 3 files a 32-byte HMAC-SHA-256.
    const EVP_MD* md = hd.version == 2 ? EVP_sha1() : EVP_sha256();
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned expected_len = 0;
    // An empty key is fine for HMAC, but a null pointer is not.
    static const std::uint8_t kNoKey = 0;
    if (!HMAC(md, keys.mac.b.empty() ? &kNoKey : keys.mac.b.data(), static_cast<int>(keys.mac.b.size()),
              signed_data.bytes().data(), signed_data.bytes().size(), expected, &expected_len))
        throw Error("HMAC is not available");
    // The length is compared first, so CRYPTO_memcmp never reads past a short MAC; it takes the
    // same time wherever the bytes differ.
    const bool mac_ok = mac->size() == expected_len && CRYPTO_memcmp(mac->data(), expected, expected_len) == 0;
    OPENSSL_cleanse(expected, sizeof expected);
    if (!mac_ok) {
        // With encryption, a bad passphrase and a damaged file both end in a mismatch and cannot
        // be told apart.
        if (hd.encrypted) throw Error("wrong passphrase, or the key file is damaged");
        damaged("its MAC does not match");
    }

    return openssh_key_text(algorithm, pub, priv.b, comment);
}

OpensshKeyText openssh_key_text(std::string_view algorithm, std::span<const std::uint8_t> public_blob,
                                std::span<const std::uint8_t> private_fields, std::string_view comment) {
    // The binary body holds the plain private key, so it sits in a Secret and is wiped once the
    // PEM text is made.
    Secret body;
    body.b = openssh_body(algorithm, public_blob, private_fields, comment);
    return OpensshKeyText(openssh_private_pem(body.b));
}

void fuzz_ppk(std::span<const std::uint8_t> bytes) {
    try {
        // A passphrase is supplied so that encrypted inputs get as far as the derivation and
        // decryption.
        decode_ppk({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, std::string("fuzz"),
                   Argon2Limits{.memory_kib = 64, .passes = 2, .parallelism = 2});
    } catch (const Error&) {
    }
}

}  // namespace vrlq::ssh
