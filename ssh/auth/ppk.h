#pragma once
// PuTTY private key files (.ppk, versions 2 and 3): the header check, and decoding into an
// unencrypted OpenSSH private key ("openssh-key-v1" PEM text) that libssh imports with
// ssh_pki_import_privkey_base64. Supported key types: ssh-ed25519, ecdsa-sha2-nistp256/384/521,
// ssh-rsa.
#include "core/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vrlq::ssh {

// A problem in a PuTTY key file's headers, with its one sentence (what()).
class PpkError : public Error {
public:
    enum class Kind { NotPpk, Version, MissingHeader, BadHeader, TooCostly };

    static PpkError not_ppk();
    static PpkError version(std::uint32_t version);
    static PpkError missing_header(std::string_view name);
    static PpkError bad_header(std::string_view name);
    static PpkError too_costly(std::uint32_t memory_kib, std::uint32_t passes);

    Kind kind() const { return kind_; }

private:
    PpkError(Kind kind, std::string sentence) : Error(std::move(sentence)), kind_(kind) {}
    Kind kind_;
};

// Argon2 cost a file may ask for; a hostile file could otherwise ask for gigabytes or hours.
// Above these the header counts as malformed.
struct Argon2Limits {
    std::uint32_t memory_kib = 1024 * 1024;  // 1 GiB; PuTTY writes 8 MiB by default
    std::uint32_t passes = 1000;
    std::uint32_t parallelism = 64;
};

// True when the text, after leading white space, begins with "PuTTY-User-Key-File-".
bool is_ppk_text(std::string_view text);

struct PpkHeaders {
    std::uint32_t version = 0;
    bool encrypted = true;  // false only for "Encryption: none"
};

// Argon2 memory times passes a file may ask for in all, in KiB: 1 GiB for one pass. PuTTY writes
// 8 MiB over a few dozen passes; a file asking for more could hold the login for half an hour.
inline constexpr std::uint64_t kMaxArgon2MemoryPassesKib = 1024 * 1024;

// The header rules over every line (LF or CR LF), the Argon2 cost included. Throws PpkError.
PpkHeaders check_ppk_headers(std::string_view text);

// An OpenSSH private key text, wiped when dropped.
class OpensshKeyText {
public:
    explicit OpensshKeyText(std::string pem) : pem_(std::move(pem)) {}
    OpensshKeyText(OpensshKeyText&& o) noexcept : pem_(std::move(o.pem_)) {}
    OpensshKeyText(const OpensshKeyText&) = delete;
    OpensshKeyText& operator=(const OpensshKeyText&) = delete;
    ~OpensshKeyText();
    const std::string& pem() const { return pem_; }

private:
    std::string pem_;
};

// Checks the headers, derives the keys (SHA-1 for version 2, Argon2 for version 3), decrypts,
// verifies the MAC and re-encodes the key. The passphrase is ignored for "Encryption: none".
// Throws PpkError for the header rules and Error for everything else (wrong passphrase, damaged
// file, unsupported key type).
OpensshKeyText decode_ppk(std::string_view text, const std::optional<std::string>& passphrase,
                          const Argon2Limits& limits = {});

// An unencrypted OpenSSH private key made from a key in PuTTY's layout: the public blob and the
// private fields as a .ppk holds them (for ssh-ed25519, one string with the 32-byte seed).
// Throws Error when the fields do not fit the algorithm.
OpensshKeyText openssh_key_text(std::string_view algorithm, std::span<const std::uint8_t> public_blob,
                                std::span<const std::uint8_t> private_fields, std::string_view comment);

// The fuzzing entry: decodes arbitrary bytes as a .ppk with the passphrase "fuzz" and small Argon2
// limits (so one input stays fast); never throws.
void fuzz_ppk(std::span<const std::uint8_t> bytes);

}  // namespace vrlq::ssh
