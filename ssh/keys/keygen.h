#pragma once
// New SSH key pairs (Ed25519, RSA) as OpenSSH writes them: the private key in the
// "openssh-key-v1" format, encrypted with aes256-ctr under a bcrypt-pbkdf key when a passphrase
// is given, and the public key line with its SHA256 fingerprint. Nothing is written to disk here.
#include "core/error.h"
#include "ssh/keys/wire_buffer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrlq::ssh {

// The failures of making a key, each with its one sentence.
class KeyGenError : public Error {
public:
    static KeyGenError unknown_type(std::string_view type);
    static KeyGenError rsa_too_short(std::uint64_t bits);
    static KeyGenError generation_failed();
    static KeyGenError cannot_encode(std::string_view reason);
    static KeyGenError cannot_write(std::string_view path, std::string_view io_error);

private:
    using Error::Error;
};

inline constexpr std::uint64_t kMinRsaBits = 2048;
inline constexpr std::uint64_t kMaxRsaBits = 16384;  // OpenSSL's own limit for RSA keys
inline constexpr unsigned kBcryptRounds = 16;
inline constexpr std::size_t kBcryptSaltBytes = 16;

struct KeyPair {
    KeyPair() = default;
    KeyPair(KeyPair&&) = default;
    KeyPair& operator=(KeyPair&&) = default;
    ~KeyPair();  // wipes the private key text

    std::string algorithm;    // "ssh-ed25519" or "ssh-rsa"
    std::string fingerprint;  // "SHA256:" and the unpadded base64 of the public blob's digest
    std::string public_line;  // algorithm, base64 blob, and the comment when there is one
    std::string private_key;  // the PEM text, LF line ends
};

// `key_type` is "ed25519" or "rsa" exactly; `bits` counts for RSA only; the comment is trimmed
// and kept when not empty; an empty or absent passphrase leaves the key unencrypted. Takes
// seconds for large RSA keys: run it on the blocking pool. Throws KeyGenError.
KeyPair generate_key_pair(std::string_view key_type, std::uint64_t bits, std::string_view comment,
                          const std::optional<std::string>& passphrase);

}  // namespace vrlq::ssh
