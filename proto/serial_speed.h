#pragma once
// Line speeds given in bits per second, for every speed the driver takes, not only those with a
// B* constant.
#include <cstdint>

namespace vrlq {

// Sets the input and output speed of the terminal `fd` to `baud`. False with errno set when the
// driver refuses it.
bool set_any_line_speed(int fd, std::uint32_t baud);
// The output speed of the terminal `fd` in bits per second; 0 when it cannot be read.
std::uint32_t line_output_speed(int fd);

}  // namespace vrlq
