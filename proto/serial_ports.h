#pragma once
// The serial ports of this machine, as the page lists them. Only this file (and the serial
// transport beside it) uses libserialport.
#include <string>
#include <vector>

namespace vrlq {

struct SerialPortEntry {
    std::string name;   // the device path, e.g. /dev/ttyUSB0
    std::string label;  // "name · product (maker)" for USB adapters, "name · Bluetooth", else the name
};

// Sorted by the trailing number of the name (ttyS2 before ttyS10, names without one last), then
// by name. Empty when the ports cannot be listed.
std::vector<SerialPortEntry> list_serial_ports();

}  // namespace vrlq
