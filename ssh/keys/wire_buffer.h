#pragma once
// SSH's wire encoding as written into key files, and the PEM armour of an OpenSSH private key.
// Private key material passes through here, so the buffers wipe themselves.
#include "core/json.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrlq::ssh {

inline constexpr std::size_t kPemLineChars = 70;

// Bytes in SSH's wire encoding, wiped when dropped.
class WireBuffer {
public:
    WireBuffer() = default;
    WireBuffer(const WireBuffer&) = delete;
    WireBuffer& operator=(const WireBuffer&) = delete;
    ~WireBuffer() { OPENSSL_cleanse(b_.data(), b_.size()); }

    void u32(std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<std::uint8_t>(v >> s));
    }
    void raw(const void* data, std::size_t n) {
        auto p = static_cast<const std::uint8_t*>(data);
        b_.reserve(b_.size() + n);  // one allocation, so no unwiped copy is left behind
        b_.insert(b_.end(), p, p + n);
    }
    void string(const void* data, std::size_t n) {
        u32(static_cast<std::uint32_t>(n));
        raw(data, n);
    }
    void string(std::string_view s) { string(s.data(), s.size()); }
    void string(std::span<const std::uint8_t> s) { string(s.data(), s.size()); }
    void string(const WireBuffer& w) { string(w.b_.data(), w.b_.size()); }
    // A non-negative big number: big-endian without leading zeros, plus one zero byte when the
    // top bit is set.
    void mpint(const BIGNUM* n) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(n)) + 1, 0);
        BN_bn2bin(n, bytes.data() + 1);
        std::size_t skip = (bytes.size() > 1 && !(bytes[1] & 0x80)) ? 1 : 0;
        string(bytes.data() + skip, bytes.size() - skip);
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    std::vector<std::uint8_t>& bytes() { return b_; }
    const std::vector<std::uint8_t>& bytes() const { return b_; }

private:
    std::vector<std::uint8_t> b_;
};

// An unencrypted "openssh-key-v1" body around one key, appended to `body`: the key's public blob
// and its private section (check words, key fields, comment, padding) as they are.
inline void openssh_plain_body(WireBuffer& body, std::span<const std::uint8_t> public_blob, const WireBuffer& section) {
    body.raw("openssh-key-v1", 15);  // with its terminating zero byte
    body.string("none");              // cipher
    body.string("none");              // KDF
    body.string("");                  // KDF options
    body.u32(1);                      // one key
    body.string(public_blob);
    body.string(section);
}

// The "OPENSSH PRIVATE KEY" PEM text of an openssh-key-v1 body, LF line ends.
inline std::string openssh_private_pem(std::span<const std::uint8_t> body) {
    std::string b64 = base64_encode(body);
    std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    out.reserve(b64.size() + b64.size() / kPemLineChars + 80);
    for (std::size_t i = 0; i < b64.size(); i += kPemLineChars) {
        out.append(b64, i, kPemLineChars);
        out += '\n';
    }
    out += "-----END OPENSSH PRIVATE KEY-----\n";
    OPENSSL_cleanse(b64.data(), b64.size());
    return out;
}

}  // namespace vrlq::ssh
