#pragma once
// Private key files as a login reads them: OpenSSH and PEM files (PKCS#1, PKCS#8, SEC1) through
// libssh, PuTTY .ppk files through our own reader, and PKCS#8 Ed25519 keys (which libssh 0.10
// imports but cannot sign with) converted to OpenSSH's format in memory. Security-key (sk-*)
// files are refused: their private half lives on the token. Every failure is a KeyFileError whose
// sentence names the file.
#include "core/error.h"
#include "ssh/auth/agent_client.h"  // SshKeyPtr

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vrlq::ssh {

inline constexpr std::size_t kMaxKeyFileBytes = 1 << 20;  // far beyond any key; stops /dev/zero
inline constexpr std::string_view kCertificateSuffix = "-cert.pub";

class KeyFileError : public Error {
public:
    // "key {path}: {why}"
    static KeyFileError unusable(std::string_view path, std::string_view why);
    static KeyFileError security_key(std::string_view path);

private:
    using Error::Error;
};

// A key file's text, wiped when dropped.
struct KeyFile {
    KeyFile() = default;
    KeyFile(KeyFile&&) = default;
    KeyFile& operator=(KeyFile&&) = default;
    ~KeyFile();

    std::string path, text;
    bool ppk = false;
    // False when the file's headers say it is not encrypted: a .ppk with "Encryption: none", an
    // OpenSSH key with cipher "none", a PEM key without ENCRYPTED.
    bool may_need_passphrase = true;
    // The file can be read by its group or by others (OpenSSH refuses such keys; we warn).
    bool readable_by_others = false;
};

// Reads the file and applies the PuTTY header rules; refuses an OpenSSH file of a security key
// (its public half says so, no passphrase needed). Throws KeyFileError.
KeyFile read_key_file(const std::string& path);
// The same checks over a text already read.
KeyFile key_file_from_text(const std::string& path, std::string text);

// The private key, decrypted with the passphrase when one is given. Throws KeyFileError (a wrong
// passphrase included).
SshKeyPtr decode_key_file(const KeyFile& file, const std::optional<std::string>& passphrase);

// sk-ecdsa-sha2-nistp256@openssh.com and sk-ssh-ed25519@openssh.com, and their certificates.
bool is_security_key(const ssh_key key);

// Attaches the OpenSSH certificate at "{path}-cert.pub" to `key` and returns that path; nothing
// when the file is missing, unreadable, not a certificate, or not one of this key.
std::optional<std::string> attach_certificate(const std::string& key_path, ssh_key key);

// The fuzzing entry: the checks of key_file_from_text over arbitrary bytes; never throws.
void fuzz_key_file(std::span<const std::uint8_t> bytes);

}  // namespace vrlq::ssh
