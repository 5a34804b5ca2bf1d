/*
 * Copies well-formed UTF-8 sequences and puts U+FFFD in place of the rest. The validity test has
 * no rules of its own: it runs the repair and compares, so the two cannot disagree, at the cost of
 * building a copy.
 */
#include "core/utf8.h"

#include <algorithm>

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
        // Counts the bytes accepted so far, which is also how far a failure skips. F0 9F 41 stops
        // at k = 2, giving one U+FFFD and then the letter A.
        std::size_t k = 1;
        std::uint32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
        // Without a length the byte cannot lead a character, so it skips the loop and is replaced
        // alone.
        bool ok = len != 0;
        for (; ok && k < len; ++k) {
            if (i + k >= in.size() || (in[i + k] & 0xc0) != 0x80) { ok = false; break; }
            // Overlong, surrogate and out-of-range forms show at the second byte, which then
            // starts over: the lead byte alone is the invalid sequence.
            std::uint8_t b = in[i + 1];
            if (k == 1 && ((c == 0xe0 && b < 0xa0) || (c == 0xed && b > 0x9f) || (c == 0xf0 && b < 0x90) ||
                           (c == 0xf4 && b > 0x8f))) {
                // k is still 1, so the overlong E0 80 80 gives three replacements.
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

bool is_valid_utf8(std::string_view text) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // A U+FFFD already in the text is copied unchanged and so counts as valid.
    return utf8_lossy(bytes) == text;
}

}  // namespace vrlq
