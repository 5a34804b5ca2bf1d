#include "ssh/keys/bcrypt_pbkdf.h"
#include "ssh/keys/blowfish_init.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vrlq::ssh {

namespace {

// The next big-endian word of `data`, read cyclically from `pos`.
std::uint32_t stream_word(std::span<const std::uint8_t> data, std::size_t& pos) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= data.size()) pos = 0;
        w = (w << 8) | data[pos++];
    }
    return w;
}

}  // namespace

Blowfish::Blowfish() {
    std::memcpy(p_, kBlowfishInitP, sizeof p_);
    std::memcpy(s_, kBlowfishInitS, sizeof s_);
}

Blowfish::~Blowfish() {
    OPENSSL_cleanse(p_, sizeof p_);
    OPENSSL_cleanse(s_, sizeof s_);
}

std::uint32_t Blowfish::f(std::uint32_t x) const {
    return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xff]) ^ s_[2][(x >> 8) & 0xff]) + s_[3][x & 0xff];
}

void Blowfish::encrypt(std::uint32_t& left, std::uint32_t& right) const {
    std::uint32_t l = left ^ p_[0], r = right;
    for (int i = 1; i <= 16; i += 2) {
        r ^= f(l) ^ p_[i];
        l ^= f(r) ^ p_[i + 1];
    }
    left = r ^ p_[17];
    right = l;
}

void Blowfish::expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
    std::size_t pos = 0;
    for (std::uint32_t& p : p_) p ^= stream_word(key, pos);
    pos = 0;
    std::uint32_t l = 0, r = 0;
    auto next = [&](std::uint32_t& a, std::uint32_t& b) {
        if (!data.empty()) {
            l ^= stream_word(data, pos);
            r ^= stream_word(data, pos);
        }
        encrypt(l, r);
        a = l;
        b = r;
    };
    for (int i = 0; i < 18; i += 2) next(p_[i], p_[i + 1]);
    for (auto& box : s_)
        for (int k = 0; k < 256; k += 2) next(box[k], box[k + 1]);
}

void Blowfish::expand0(std::span<const std::uint8_t> key) { expand({}, key); }

namespace {

constexpr std::size_t kHashBytes = 32;

// One bcrypt hash of the hashed passphrase and salt: 64 rounds of the expensive key schedule, then
// a fixed text encrypted 64 times; the words come out little-endian.
void bcrypt_hash(const std::uint8_t (&sha_pass)[SHA512_DIGEST_LENGTH], const std::uint8_t (&sha_salt)[SHA512_DIGEST_LENGTH],
                 std::uint8_t (&out)[kHashBytes]) {
    static constexpr char kText[] = "OxychromaticBlowfishSwatDynamite";
    Blowfish bf;
    bf.expand(sha_salt, sha_pass);
    for (int i = 0; i < 64; ++i) {
        bf.expand0(sha_salt);
        bf.expand0(sha_pass);
    }
    std::uint32_t words[kHashBytes / 4];
    std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(kText), kHashBytes);
    std::size_t pos = 0;
    for (std::uint32_t& w : words) w = stream_word(text, pos);
    for (int i = 0; i < 64; ++i)
        for (std::size_t b = 0; b < std::size(words); b += 2) bf.encrypt(words[b], words[b + 1]);
    for (std::size_t i = 0; i < std::size(words); ++i)
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(words[i] >> (8 * k));
    OPENSSL_cleanse(words, sizeof words);
}

}  // namespace

void bcrypt_pbkdf(std::string_view passphrase, std::span<const std::uint8_t> salt, unsigned rounds,
                  std::span<std::uint8_t> out) {
    if (rounds < 1 || passphrase.empty() || salt.empty() || out.empty() || out.size() > kHashBytes * kHashBytes)
        throw std::invalid_argument("bcrypt_pbkdf: input out of range");
    // Each block of output is spread over the key, one byte every `stride`.
    const std::size_t stride = (out.size() + kHashBytes - 1) / kHashBytes;
    const std::size_t amount = (out.size() + stride - 1) / stride;

    std::uint8_t sha_pass[SHA512_DIGEST_LENGTH], sha_salt[SHA512_DIGEST_LENGTH];
    std::uint8_t block[kHashBytes], hashed[kHashBytes];
    SHA512(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), sha_pass);

    std::vector<std::uint8_t> salted(salt.begin(), salt.end());
    salted.resize(salt.size() + 4);
    std::size_t left = out.size();
    for (std::uint32_t count = 1; left > 0; ++count) {
        // The first salt is the salt followed by the block number, big-endian.
        for (int k = 0; k < 4; ++k) salted[salt.size() + k] = static_cast<std::uint8_t>(count >> (24 - 8 * k));
        SHA512(salted.data(), salted.size(), sha_salt);
        bcrypt_hash(sha_pass, sha_salt, hashed);
        std::memcpy(block, hashed, sizeof block);
        for (unsigned r = 1; r < rounds; ++r) {
            SHA512(hashed, sizeof hashed, sha_salt);
            bcrypt_hash(sha_pass, sha_salt, hashed);
            for (std::size_t j = 0; j < sizeof block; ++j) block[j] ^= hashed[j];
        }
        std::size_t i = 0;
        for (; i < std::min(amount, left); ++i) {
            std::size_t dest = i * stride + (count - 1);
            if (dest >= out.size()) break;
            out[dest] = block[i];
        }
        left -= i;
    }
    OPENSSL_cleanse(sha_pass, sizeof sha_pass);
    OPENSSL_cleanse(sha_salt, sizeof sha_salt);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(hashed, sizeof hashed);
}

}  // namespace vrlq::ssh
