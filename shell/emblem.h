#pragma once
// The product's round emblem as RGBA pixels (8 bits a channel, rows top to bottom): the window
// icon (16 to 128 pixels) and the tray icon (32 x 32) are drawn from it.
#include <cstdint>
#include <vector>

namespace vrlq::shell {

std::vector<std::uint8_t> emblem_rgba(int size);

}  // namespace vrlq::shell
