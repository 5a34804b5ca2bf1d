#pragma once
// The one reader of SSH's wire encoding (big-endian integers, length-prefixed strings), for every
// format built on it: agent replies, key blobs, OpenSSH and PuTTY key files, SFTP packets.
// Every read checks what is left before it takes anything; a buffer that ends before the field
// does (a length prefix past the end included) throws WireError naming the field. Each caller
// turns that into its own sentence at its boundary. Pure: no I/O, no copies of the bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vrlq::ssh {

// A field the buffer ends before; what() names the field ("a request id").
class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> bytes) : b_(bytes) {}

    std::uint8_t u8(const char* what = "a byte") { return take(1, what)[0]; }
    std::uint32_t u32(const char* what = "a number") {
        auto p = take(4, what);
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    std::uint64_t u64(const char* what = "a number") {
        std::uint64_t high = u32(what);
        return (high << 32) | u32(what);
    }
    // A string's bytes, without its length prefix; a view into the buffer.
    std::span<const std::uint8_t> string(const char* what = "a string") { return take(u32(what), what); }
    std::string_view text(const char* what = "a string") {
        auto s = string(what);
        return {reinterpret_cast<const char*>(s.data()), s.size()};
    }
    // `n` bytes as they stand.
    std::span<const std::uint8_t> take(std::size_t n, const char* what) {
        if (b_.size() < n) throw WireError(what);
        auto s = b_.first(n);
        b_ = b_.subspan(n);
        return s;
    }

    std::size_t left() const { return b_.size(); }
    bool empty() const { return b_.empty(); }
    std::span<const std::uint8_t> rest() { return take(b_.size(), ""); }

private:
    std::span<const std::uint8_t> b_;
};

// The name a key blob starts with (its key type); empty when the blob is too short to hold it.
inline std::string_view key_type_in_blob(std::span<const std::uint8_t> blob) {
    try {
        return WireReader(blob).text();
    } catch (const WireError&) {
        return {};
    }
}

}  // namespace vrlq::ssh
