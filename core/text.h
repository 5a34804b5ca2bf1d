#pragma once
// Small text helpers used across the program, so that every part judges text the same way.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vrlq {

// Valid UTF-8 stays; every invalid sequence (overlong, surrogate, out of range, cut short) becomes
// one U+FFFD, its maximal invalid prefix counting as one, as a lossy decoder does it.
std::string utf8_lossy(std::span<const std::uint8_t> in);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` without leading and trailing white space in Unicode's sense (the White_Space property:
// ASCII spaces and controls \t \n \v \f \r, U+0085, no-break and typographic spaces, line and
// paragraph separators, the ideographic space). Invalid UTF-8 is never taken for white space.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace vrlq
