/*
 * Scans text byte by byte and keeps nothing between calls. The repair of invalid UTF-8 and the
 * search for a cut-off tail class lead bytes by the same ranges and must stay in step, or a stream
 * reader would hold back bytes that the repair rejects. inert_text runs the repair first, so its
 * filter can rely on well-formed input. Functions that return string views give slices of the
 * caller's text, which must outlive them.
 */
#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace vrlq {

std::string utf8_lossy(std::string_view bytes) {
    auto in = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t c = in(i);
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
        if (c >= 0xc2 && c <= 0xdf) { len = 2; min = 0x80; }
        else if (c >= 0xe0 && c <= 0xef) { len = 3; min = 0x800; }
        else if (c >= 0xf0 && c <= 0xf4) { len = 4; min = 0x10000; }
        // k counts the bytes that fit so far, and a failed sequence skips exactly that many. E2 82
        // 41 fails at k = 2, gives one U+FFFD and goes on at 41, the letter A.
        std::size_t k = 1;
        std::uint32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
        // len is still 0 for 0x80 to 0xc1 and above 0xf4, so such a byte is replaced on its own.
        bool ok = len != 0;
        for (; ok && k < len; ++k) {
            if (i + k >= bytes.size() || (in(i + k) & 0xc0) != 0x80) { ok = false; break; }
            // Overlong, surrogate and out-of-range forms show at the second byte, which then
            // starts over: the lead byte alone is the invalid sequence.
            std::uint8_t b = in(i + 1);
            if (k == 1 && ((c == 0xe0 && b < 0xa0) || (c == 0xed && b > 0x9f) || (c == 0xf0 && b < 0x90) ||
                           (c == 0xf4 && b > 0x8f))) {
                // k is still 1 here, so the surrogate ED A0 80 gives three replacements: one for
                // ED, then one for each stray continuation byte.
                ok = false;
                break;
            }
            cp = (cp << 6) | (in(i + k) & 0x3f);
        }
        if (ok && cp >= min) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += std::max<std::size_t>(k, 1);
        }
    }
    return out;
}

std::optional<std::string> latin1_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<std::uint8_t>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        // U+0080 to U+00FF are the two-byte forms led by 0xc2 and 0xc3.
        if ((c != 0xc2 && c != 0xc3) || i + 1 >= text.size()) return std::nullopt;
        // Takes the second byte as well, so the loop's own step lands on the next character.
        auto next = static_cast<std::uint8_t>(text[++i]);
        if ((next & 0xc0) != 0x80) return std::nullopt;
        // The lead's two low bits become the top two of the result: C3 A9 gives 0xC0 | 0x29 =
        // 0xE9.
        out += static_cast<char>(((c & 0x03) << 6) | (next & 0x3f));
    }
    return out;
}

// Walks back to the nearest lead byte, three bytes at most, since the longest unfinished character
// is a four-byte one that lacks its last byte. A text ending in F0 9F 98 finds the lead at k = 3
// with len = 4 and returns 3.
std::size_t unfinished_utf8_tail(std::string_view bytes) {
    for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
        auto lead = static_cast<std::uint8_t>(bytes[bytes.size() - k]);
        if ((lead & 0xc0) == 0x80) continue;  // a continuation byte: the lead is further back
        std::size_t len = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
        // Nothing is missing: the character is complete, or len is 0 because the byte is ASCII or
        // cannot lead.
        if (len <= k) return 0;
        // The second byte rules out the overlong, surrogate and out-of-range forms.
        if (k >= 2) {
            auto b = static_cast<std::uint8_t>(bytes[bytes.size() - k + 1]);
            if ((lead == 0xe0 && b < 0xa0) || (lead == 0xed && b > 0x9f) || (lead == 0xf0 && b < 0x90) ||
                (lead == 0xf4 && b > 0x8f))
                return 0;
        }
        return k;
    }
    // Reached for empty input, or when only continuation bytes were seen, as after a complete
    // four-byte character.
    return 0;
}

namespace {

// The length in bytes of the white-space character at `i`, 0 when there is none. Only the
// encodings of the white-space code points are matched, so invalid UTF-8 is never space.
std::size_t space_at(std::string_view s, std::size_t i) {
    // Reads past the end give 0, so the tests below need no length checks.
    auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<std::uint8_t>(s[i + k]) : 0; };
    std::uint8_t c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;                   // U+0085, U+00A0
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;                     // U+1680
    // The first test also lets a third byte below 0x80 through, including the 0 read past the end;
    // the return sorts those out.
    if (c == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
        return b(2) >= 0x80 ? 3 : 0;                                             // U+2000..200A, 2028, 2029, 202F
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;                     // U+205F
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;                     // U+3000
    return 0;
}

// The length of the white-space character that ends at `end` (exclusive), 0 when there is none.
std::size_t space_before(std::string_view s, std::size_t end) {
    // The length found must equal the distance to `end`. In a blank followed by "x", the blank two
    // bytes back has length 1, not 2, so no space ends there.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len)
        if (space_at(s, end - len) == len) return len;
    return 0;
}

}  // namespace

namespace {

// The -1 lets percent_decode tell a character that is no digit from the digit 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be there, so a trailing "%4" is copied as it is. Decoded bytes are not
        // scanned again: "%2541" becomes "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Written out rather than left to tolower, whose result depends on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trim_space(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end)
        if (std::size_t n = space_at(text, begin)) begin += n;
        else break;
    // space_before sees the whole text, so a match that reaches back past `begin` is refused.
    while (end > begin)
        if (std::size_t n = space_before(text, end); n && end - n >= begin) end -= n;
        else break;
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = 0;
    while (i < text.size()) {
        if (std::size_t n = space_at(text, i)) {
            // Adjacent or leading spaces leave i equal to start, so no empty word is stored.
            if (i > start) words.push_back(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            // Stepping into the middle of a character does no harm, since no white-space encoding
            // starts with a continuation byte.
            ++i;
        }
    }
    if (i > start) words.push_back(text.substr(start, i - start));
    return words;
}

std::string inert_text(std::string_view text, bool keep_line_breaks) {
    const std::string valid = utf8_lossy(text);
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        auto c = static_cast<unsigned char>(valid[i]);
        // After the repair 0xC2 is followed by a byte from 0x80 to 0xBF, so the upper bound alone
        // picks out U+0080 to U+009F.
        bool c1 = c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F;
        if (c1) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Bytes from 0x80 up pass here one at a time, which copies longer characters whole.
        if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
            continue;
        }
        // A carriage return counts only right before a line feed; alone it would send a terminal
        // back to the start of the line to write over it.
        bool line_break = c == '\n' || c == '\t' || (c == '\r' && i + 1 < valid.size() && valid[i + 1] == '\n');
        if (keep_line_breaks && line_break) out += static_cast<char>(c);
        else out += kReplacement;
    }
    return out;
}

std::string value_excerpt(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<std::uint8_t>(text[i]) & 0xc0) == 0x80) continue;  // within a character
        // Compares the count before this character, so the cut falls at the start of the 201st and
        // never splits one. Exactly 200 characters come back whole.
        if (chars++ == kQuotedValueChars) return std::string(text.substr(0, i)) + "\u2026";
    }
    return std::string(text);
}

// Matches encoded bytes without decoding. D8 and E2 are never continuation bytes, so in valid
// UTF-8 a match always starts a character.
std::optional<char32_t> bidi_control_in(std::string_view text) {
    // U+061C is D8 9C; U+200E..U+200F are E2 80 8E..8F; U+202A..U+202E are E2 80 AA..AE;
    // U+2066..U+2069 are E2 81 A6..A9.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        auto b = [&](std::size_t k) { return i + k < text.size() ? static_cast<std::uint8_t>(text[i + k]) : 0; };
        if (b(0) == 0xd8 && b(1) == 0x9c) return 0x061c;
        if (b(0) != 0xe2) continue;
        // The last byte's offset carries over to the code point: E2 80 8F gives 0x200e + 1 =
        // U+200F.
        if (b(1) == 0x80 && b(2) >= 0x8e && b(2) <= 0x8f) return 0x200e + (b(2) - 0x8e);
        if (b(1) == 0x80 && b(2) >= 0xaa && b(2) <= 0xae) return 0x202a + (b(2) - 0xaa);
        if (b(1) == 0x81 && b(2) >= 0xa6 && b(2) <= 0xa9) return 0x2066 + (b(2) - 0xa6);
    }
    return std::nullopt;
}

std::string code_point_text(char32_t c) {
    // Four digits is a minimum, not a limit; even eight digits with "U+" and the terminator take
    // 11 bytes.
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

bool glob_matches(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (star != std::string_view::npos) {
            // Lets the latest star take one more byte and tries again just after it. For "a*bc" on
            // "abbc", c fails against the second b, the star takes the first b, and "bc" then
            // fits.
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so any pattern left beyond trailing stars means no match: "ab?" fails
    // on "ab".
    return p == pattern.size();
}

}  // namespace vrlq
