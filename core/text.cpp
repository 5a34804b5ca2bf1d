#include "core/text.h"

#include <algorithm>

#include <cstdint>

namespace vrlq {

std::string utf8_lossy(std::span<const std::uint8_t> in) {
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        std::uint8_t c = in[i];
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
        if (c >= 0xc2 && c <= 0xdf) { len = 2; min = 0x80; }
        else if (c >= 0xe0 && c <= 0xef) { len = 3; min = 0x800; }
        else if (c >= 0xf0 && c <= 0xf4) { len = 4; min = 0x10000; }
        std::size_t k = 1;
        std::uint32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
        bool ok = len != 0;
        for (; ok && k < len; ++k) {
            if (i + k >= in.size() || (in[i + k] & 0xc0) != 0x80) { ok = false; break; }
            // Overlong, surrogate and out-of-range forms show at the second byte, which then
            // starts over: the lead byte alone is the invalid sequence.
            std::uint8_t b = in[i + 1];
            if (k == 1 && ((c == 0xe0 && b < 0xa0) || (c == 0xed && b > 0x9f) || (c == 0xf0 && b < 0x90) ||
                           (c == 0xf4 && b > 0x8f))) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (in[i + k] & 0x3f);
        }
        if (ok && cp >= min) {
            out.append(reinterpret_cast<const char*>(&in[i]), len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += std::max<std::size_t>(k, 1);  // the maximal invalid prefix counts as one
        }
    }
    return out;
}


namespace {

// The code point starting at s[i] and its length in bytes; length 0 for an invalid sequence.
struct Decoded {
    char32_t cp = 0;
    std::size_t len = 0;
};

Decoded decode_at(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return {c, 1};
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {};
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) >> 6) != 0x2) return {};
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, len};
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        if (d.len == 0) return false;
        i += d.len;
    }
    return true;
}

std::string_view trim_unicode_space(std::string_view s) {
    // Leading: decode forwards.
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto d = decode_at(s, begin);
        if (d.len == 0 || !is_white_space(d.cp)) break;
        begin += d.len;
    }
    // Trailing: step back to the start of each code point (continuation bytes are 10xxxxxx).
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) >> 6) == 0x2 && end - start < 4) --start;
        auto d = decode_at(s, start);
        if (d.len != end - start || !is_white_space(d.cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace vrlq
