#pragma once
// UTF-8 as the program reads bytes from outside: repaired the way a lossy decoder does it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vrlq {

// Valid UTF-8 stays; every invalid sequence (overlong, surrogate, out of range, cut short) becomes
// one U+FFFD, its maximal invalid prefix counting as one.
std::string utf8_lossy(std::span<const std::uint8_t> in);
// True when utf8_lossy would change nothing.
bool is_valid_utf8(std::string_view text);

}  // namespace vrlq
