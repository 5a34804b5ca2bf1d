// Any line speed through the kernel's termios2 (BOTHER), for speeds without a B* constant such as
// 74880 or 250000. Its own file: the kernel's termios header cannot share one with the C library's.
#include "proto/serial_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace vrlq {

bool set_any_line_speed(int fd, std::uint32_t baud) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    return ioctl(fd, TCSETS2, &t) == 0;
}

std::uint32_t line_output_speed(int fd) {
    termios2 t{};
    return ioctl(fd, TCGETS2, &t) == 0 ? t.c_ospeed : 0;
}

}  // namespace vrlq
