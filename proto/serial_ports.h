#pragma once
// The serial ports of this machine, as the page lists them. Only this file (and the serial
// transport beside it) uses libserialport.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vrlq {

struct SerialPortEntry {
    std::string name;   // the device path, e.g. /dev/ttyUSB0
    std::string label;  // "name · product (maker)" for USB adapters, "name · Bluetooth", else the name
};

// Sorted by the trailing number of the name (ttyS2 before ttyS10, names without one last), then
// by name. Empty when the ports cannot be listed.
std::vector<SerialPortEntry> list_serial_ports();

// What the label says about a port's device.
enum class PortKind { Usb, Bluetooth, Other };
// "name · product (maker)" or "name · product"/"name · maker" for USB (product and maker trimmed
// of white space, empty when unknown), "name · Bluetooth", else the bare name.
std::string port_label(const std::string& name, PortKind kind, const std::string& product, const std::string& maker);
// The trailing decimal number of the name (4294967295 when there is none or it does not fit 32
// bits) and the whole name: the key ports sort by.
std::pair<std::uint64_t, std::string> port_name_sort_key(const std::string& name);
// Stable sort by port_name_sort_key.
void sort_serial_ports(std::vector<SerialPortEntry>& ports);

}  // namespace vrlq
