#pragma once
// Serial sessions: a port opened exclusively, its line set up with termios, read by one thread of
// its own. Bytes pass unchanged both ways.
#include "proto/transport.h"

#include <termios.h>

#include <cstdint>
#include <string>

namespace vrlq {

struct SerialSettings {
    std::string parity = "none";
    std::string flow_control = "none";
    std::uint32_t baud = 115200;
    std::uint8_t data_bits = 8;
    std::uint8_t stop_bits = 1;
};

// The line of the settings: data bits above 8 are taken as 8, stop bits above 2 as 2.
SerialSettings serial_settings(const ResolvedProfile& s);

// The device path of a port as the host record names it: "ttyUSB0" is /dev/ttyUSB0; a path is
// taken as it is.
std::string serial_device_path(const std::string& port);

// Raw bytes, the speed, data bits, parity, stop bits and flow control of `line`, over what the port
// had. Parity words other than odd/even/mark/space mean none; flow control words other than
// xon-xoff/rts-cts mean none (dsr-dtr has no termios form: the session says so in the tab); data
// bits other than 5, 6 and 7 mean 8; stop bits other than 2 mean one. False when the speed has no B* constant: the speed in
// `t` is then left as it was, for set_any_line_speed once `t` is in force.
bool apply_serial_settings(termios& t, const SerialSettings& line);

// Opens `path` for reading and writing, locks it against every other program that locks it
// (flock, which root cannot pass either) and sets the line. Returns the descriptor, non-blocking
// and close-on-exec; throws SessionError naming `port` and the system's error.
int open_serial_line(const std::string& port, const std::string& path, const SerialSettings& line);

// The transport of protocol serial; launch.host names the port.
asio::awaitable<std::shared_ptr<SessionBackend>> open_serial_session(TransportOpen& open);

}  // namespace vrlq
