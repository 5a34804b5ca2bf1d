#include "ssh/auth/key_file.h"

#include "core/json.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "ssh/auth/ppk.h"
#include "ssh/keys/wire_buffer.h"
#include "ssh/wire_reader.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vrlq::ssh {

KeyFileError KeyFileError::unusable(std::string_view path, std::string_view why) {
    return KeyFileError("key " + std::string(path) + ": " + std::string(why));
}
KeyFileError KeyFileError::security_key(std::string_view path) {
    return KeyFileError(std::string(path) +
                        " is a security-key credential \u2014 the private half is on the token, so it has to be "
                        "offered through an agent. Load it with `ssh-add` into ssh-agent and set this host's "
                        "authentication to Agent.");
}

KeyFile::~KeyFile() { OPENSSL_cleanse(text.data(), text.size()); }

namespace {

constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";

// The whole file, up to kMaxKeyFileBytes. Throws Error with the system's text, or "not a regular
// file" (a FIFO or a device named as a key file never holds the login).
std::string read_small_file(const std::string& path) {
    RegularFile file(path);
    if (file.size() > kMaxKeyFileBytes) throw Error("the file is far larger than any key file");
    return file.read_all(kMaxKeyFileBytes);
}

// What an "OPENSSH PRIVATE KEY" text says before its passphrase: its cipher ("none" when the key
// is not encrypted) and the algorithm of its first public key.
struct OpensshHeader {
    std::string cipher, algorithm;
};

// Nothing for any other text, or one whose header does not read.
std::optional<OpensshHeader> openssh_header(std::string_view text) {
    auto begin = text.find(kOpensshBegin);
    if (begin == std::string_view::npos) return std::nullopt;
    auto end = text.find(kOpensshEnd, begin);
    if (end == std::string_view::npos) return std::nullopt;
    std::string b64;
    for (char ch : text.substr(begin + kOpensshBegin.size(), end - begin - kOpensshBegin.size()))
        if (!std::isspace(static_cast<unsigned char>(ch))) b64 += ch;
    auto body = base64_decode(b64);
    if (!body) return std::nullopt;
    constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
    if (body->size() < kMagic.size() || std::memcmp(body->data(), kMagic.data(), kMagic.size()) != 0) return std::nullopt;
    try {
        WireReader r{std::span(*body).subspan(kMagic.size())};
        OpensshHeader h;
        auto cipher = r.string();
        h.cipher.assign(cipher.begin(), cipher.end());
        r.string();  // KDF name
        r.string();  // KDF options
        r.u32();     // the number of keys
        h.algorithm = std::string(key_type_in_blob(r.string()));
        return h;
    } catch (const WireError&) {
        return std::nullopt;
    }
}

// Whether a key text may need a passphrase, as far as its headers tell: an OpenSSH key says its
// cipher, a PEM key says ENCRYPTED (PKCS#8's own label, or the Proc-Type line of PKCS#1 and SEC1).
// A text of no known kind is given the question (the decoding then words what is wrong).
bool text_may_need_passphrase(std::string_view text) {
    if (auto h = openssh_header(text)) return h->cipher != "none";
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
    if (text.find("-----BEGIN ") == std::string_view::npos) return true;
    return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

// OpenSSL asks for a passphrase through this: the one given, or a refusal (never the terminal).
int openssl_passphrase(char* buf, int size, int, void* user) {
    if (!user || size <= 0) return -1;
    const auto& pass = *static_cast<const std::string*>(user);
    int n = static_cast<int>(std::min<std::size_t>(pass.size(), static_cast<std::size_t>(size)));
    std::memcpy(buf, pass.data(), static_cast<std::size_t>(n));
    return n;
}

// libssh asks for a missing passphrase through this; without it OpenSSL would ask on a terminal.
int no_passphrase(const char*, char*, std::size_t, int, int, void*) { return -1; }

// A PKCS#8 Ed25519 key as an OpenSSH key text; nothing for every other text (libssh takes those
// as they are, and words their failures).
std::optional<OpensshKeyText> pkcs8_ed25519_as_openssh(const std::string& text, const std::optional<std::string>& pass) {
    if (text.find("-----BEGIN PRIVATE KEY-----") == std::string::npos &&
        text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") == std::string::npos)
        return std::nullopt;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    if (!bio) return std::nullopt;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, openssl_passphrase,
                                pass ? const_cast<std::string*>(&*pass) : nullptr),
        EVP_PKEY_free);
    ERR_clear_error();
    if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519) return std::nullopt;
    std::uint8_t seed[32], pk[32];
    std::size_t seed_len = sizeof seed, pk_len = sizeof pk;
    bool ok = EVP_PKEY_get_raw_private_key(pkey.get(), seed, &seed_len) == 1 &&
              EVP_PKEY_get_raw_public_key(pkey.get(), pk, &pk_len) == 1 && seed_len == 32 && pk_len == 32;
    WireBuffer pub, priv;
    pub.string("ssh-ed25519");
    pub.string(std::span<const std::uint8_t>(pk, pk_len));
    priv.string(std::span<const std::uint8_t>(seed, seed_len));
    OPENSSL_cleanse(seed, sizeof seed);
    if (!ok) return std::nullopt;
    return openssh_key_text("ssh-ed25519", pub.bytes(), priv.bytes(), "");
}

}  // namespace

bool is_security_key(const ssh_key key) {
    auto type = ssh_key_type(key);
    return type == SSH_KEYTYPE_SK_ECDSA || type == SSH_KEYTYPE_SK_ECDSA_CERT01 || type == SSH_KEYTYPE_SK_ED25519 ||
           type == SSH_KEYTYPE_SK_ED25519_CERT01;
}

KeyFile read_key_file(const std::string& path) {
    std::string text;
    try {
        text = read_small_file(path);
    } catch (const Error& e) {
        throw KeyFileError::unusable(path, e.what());
    }
    KeyFile f = key_file_from_text(path, std::move(text));
    struct stat st {};
    f.readable_by_others = ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    return f;
}

KeyFile key_file_from_text(const std::string& path, std::string text) {
    KeyFile f;
    f.path = path;
    f.text = std::move(text);
    if (!is_valid_utf8(f.text)) throw KeyFileError::unusable(path, "the file is not UTF-8 text");
    if (auto h = openssh_header(f.text); h && h->algorithm.starts_with("sk-")) throw KeyFileError::security_key(path);
    f.ppk = is_ppk_text(f.text);
    if (!f.ppk) {
        f.may_need_passphrase = text_may_need_passphrase(f.text);
    } else {
        try {
            f.may_need_passphrase = check_ppk_headers(f.text).encrypted;
        } catch (const PpkError& e) {
            throw KeyFileError::unusable(path, e.what());
        }
    }
    return f;
}

void fuzz_key_file(std::span<const std::uint8_t> bytes) {
    try {
        key_file_from_text("fuzz", std::string(bytes.begin(), bytes.end()));
    } catch (const Error&) {
    }
}

SshKeyPtr decode_key_file(const KeyFile& file, const std::optional<std::string>& passphrase) {
    std::optional<OpensshKeyText> converted;
    try {
        if (file.ppk) converted.emplace(decode_ppk(file.text, passphrase));
        else if (auto ed25519 = pkcs8_ed25519_as_openssh(file.text, passphrase)) converted.emplace(std::move(*ed25519));
    } catch (const Error& e) {
        throw KeyFileError::unusable(file.path, e.what());
    }
    const std::string& text = converted ? converted->pem() : file.text;
    // A converted key is never encrypted.
    const char* pass = passphrase && !converted ? passphrase->c_str() : nullptr;
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(text.c_str(), pass, pass ? nullptr : no_passphrase, nullptr, &key) != SSH_OK) {
        ERR_clear_error();
        throw KeyFileError::unusable(file.path, passphrase ? "wrong passphrase, or the file is not a private key this program can read"
                                                           : "the key is encrypted and no passphrase was given, or the "
                                                             "file is not a private key this program can read");
    }
    return SshKeyPtr(key);
}

std::optional<std::string> attach_certificate(const std::string& key_path, ssh_key key) {
    std::string path = key_path + std::string(kCertificateSuffix);
    std::string text;
    try {
        text = read_small_file(path);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!is_valid_utf8(text)) return std::nullopt;
    auto fields = split_space(text);
    if (fields.size() < 2 || !fields[0].ends_with("-cert-v01@openssh.com")) return std::nullopt;
    auto type = ssh_key_type_from_name(std::string(fields[0]).c_str());
    ssh_key cert = nullptr;
    if (type == SSH_KEYTYPE_UNKNOWN || ssh_pki_import_cert_base64(std::string(fields[1]).c_str(), type, &cert) != SSH_OK)
        return std::nullopt;
    SshKeyPtr owned(cert);
    // libssh attaches only a certificate of this very key.
    if (ssh_pki_copy_cert_to_privkey(cert, key) != SSH_OK) return std::nullopt;
    return path;
}

}  // namespace vrlq::ssh
