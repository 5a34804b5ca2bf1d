#include "ssh/keys/keygen.h"
#include "core/json.h"
#include "core/text.h"
#include "ssh/keys/bcrypt_pbkdf.h"
#include "ssh/keys/wire_buffer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <memory>
#include <vector>

namespace vrlq::ssh {

KeyGenError KeyGenError::unknown_type(std::string_view type) {
    return KeyGenError("unknown key type `" + std::string(type) + "` — use ed25519 or rsa");
}
KeyGenError KeyGenError::rsa_too_short(std::uint64_t bits) {
    return KeyGenError("RSA keys shorter than 2048 bits are not offered; " + std::to_string(bits) + " was requested");
}
KeyGenError KeyGenError::generation_failed() { return KeyGenError("key generation failed"); }
KeyGenError KeyGenError::cannot_encode(std::string_view reason) {
    return KeyGenError("could not encode the key: " + std::string(reason));
}
KeyGenError KeyGenError::cannot_write(std::string_view path, std::string_view io_error) {
    return KeyGenError("could not write " + std::string(path) + ": " + std::string(io_error));
}

KeyPair::~KeyPair() { OPENSSL_cleanse(private_key.data(), private_key.size()); }

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

std::string openssl_reason() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "the cryptographic library failed";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

void random_fill(void* out, std::size_t n, bool secret) {
    auto p = static_cast<unsigned char*>(out);
    int ok = secret ? RAND_priv_bytes(p, static_cast<int>(n)) : RAND_bytes(p, static_cast<int>(n));
    if (ok != 1) throw KeyGenError::generation_failed();
}

// The key's public blob and the fields of its private section, by algorithm.
struct MadeKey {
    std::string algorithm;
    WireBuffer public_blob;
    WireBuffer private_fields;  // after the key type name
};

void make_ed25519(MadeKey& k) {
    unsigned char seed[32];
    random_fill(seed, sizeof seed, true);
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed), EVP_PKEY_free);
    unsigned char pub[32];
    std::size_t pub_len = sizeof pub;
    bool ok = key && EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_len) == 1 && pub_len == sizeof pub;
    if (!ok) {
        OPENSSL_cleanse(seed, sizeof seed);
        throw KeyGenError::generation_failed();
    }
    k.algorithm = "ssh-ed25519";
    k.public_blob.string(k.algorithm);
    k.public_blob.string(pub, sizeof pub);
    // OpenSSH keeps the 64-byte secret as the seed followed by the public key.
    unsigned char secret[64];
    std::copy(seed, seed + 32, secret);
    std::copy(pub, pub + 32, secret + 32);
    k.private_fields.string(pub, sizeof pub);
    k.private_fields.string(secret, sizeof secret);
    OPENSSL_cleanse(seed, sizeof seed);
    OPENSSL_cleanse(secret, sizeof secret);
}

BnPtr rsa_param(EVP_PKEY* key, const char* name) {
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &n) != 1) throw KeyGenError::generation_failed();
    return BnPtr(n, BN_clear_free);
}

void make_rsa(MadeKey& k, std::uint64_t bits) {
    if (bits < kMinRsaBits) throw KeyGenError::rsa_too_short(bits);
    if (bits > kMaxRsaBits) throw KeyGenError::generation_failed();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    // The public exponent is OpenSSL's default, 65537.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_generate(ctx.get(), &made) != 1) {
        ERR_clear_error();
        throw KeyGenError::generation_failed();
    }
    PkeyPtr key(made, EVP_PKEY_free);
    auto n = rsa_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
    auto e = rsa_param(key.get(), OSSL_PKEY_PARAM_RSA_E);
    auto d = rsa_param(key.get(), OSSL_PKEY_PARAM_RSA_D);
    auto p = rsa_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    auto q = rsa_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    auto iqmp = rsa_param(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);  // q⁻¹ mod p
    k.algorithm = "ssh-rsa";
    k.public_blob.string(k.algorithm);
    k.public_blob.mpint(e.get());
    k.public_blob.mpint(n.get());
    for (const BIGNUM* v : {n.get(), e.get(), d.get(), iqmp.get(), p.get(), q.get()}) k.private_fields.mpint(v);
}

std::string unpadded_base64(std::span<const std::uint8_t> bytes) {
    std::string s = base64_encode(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

// AES-256-CTR in place, key and IV from bcrypt-pbkdf.
void encrypt_section(std::vector<std::uint8_t>& section, std::string_view passphrase, std::span<const std::uint8_t> salt) {
    unsigned char key_iv[32 + 16];
    try {
        bcrypt_pbkdf(passphrase, salt, kBcryptRounds, key_iv);
    } catch (const std::invalid_argument& e) {
        throw KeyGenError::cannot_encode(e.what());
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int out_len = 0, tail = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key_iv, key_iv + 32) == 1 &&
              EVP_EncryptUpdate(ctx.get(), section.data(), &out_len, section.data(), static_cast<int>(section.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), section.data() + out_len, &tail) == 1;
    OPENSSL_cleanse(key_iv, sizeof key_iv);
    if (!ok) throw KeyGenError::cannot_encode(openssl_reason());
}

std::string encode_private_key(const MadeKey& k, std::string_view comment, const std::optional<std::string>& passphrase) {
    const bool encrypted = passphrase && !passphrase->empty();
    const std::size_t block = encrypted ? 16 : 8;  // the cipher's block size; "none" counts as 8

    WireBuffer section;
    std::uint32_t check;
    random_fill(&check, sizeof check, false);
    section.u32(check);
    section.u32(check);
    section.string(k.algorithm);
    section.raw(k.private_fields.bytes().data(), k.private_fields.bytes().size());
    section.string(comment);
    for (std::uint8_t pad = 1; section.bytes().size() % block != 0; ++pad) section.raw(&pad, 1);

    WireBuffer file;
    file.raw("openssh-key-v1", 15);  // with its terminating zero byte
    if (encrypted) {
        std::uint8_t salt[kBcryptSaltBytes];
        random_fill(salt, sizeof salt, false);
        WireBuffer options;
        options.string(salt, sizeof salt);
        options.u32(kBcryptRounds);
        file.string("aes256-ctr");
        file.string("bcrypt");
        file.string(options);
        encrypt_section(section.bytes(), *passphrase, salt);
    } else {
        file.string("none");
        file.string("none");
        file.string("");
    }
    file.u32(1);  // one key
    file.string(k.public_blob);
    file.string(section);
    return openssh_private_pem(file.bytes());
}

}  // namespace

KeyPair generate_key_pair(std::string_view key_type, std::uint64_t bits, std::string_view comment,
                          const std::optional<std::string>& passphrase) {
    MadeKey k;
    if (key_type == "rsa")
        make_rsa(k, bits);
    else if (key_type == "ed25519")
        make_ed25519(k);
    else
        throw KeyGenError::unknown_type(key_type);

    std::string_view kept_comment = trim_space(comment);
    KeyPair pair;
    pair.algorithm = k.algorithm;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(k.public_blob.bytes().data(), k.public_blob.bytes().size(), digest);
    pair.fingerprint = "SHA256:" + unpadded_base64(digest);
    pair.public_line = k.algorithm + " " + base64_encode(k.public_blob.bytes());
    if (!kept_comment.empty()) pair.public_line += " " + std::string(kept_comment);
    pair.private_key = encode_private_key(k, kept_comment, passphrase);
    return pair;
}

}  // namespace vrlq::ssh
