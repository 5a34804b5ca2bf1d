#include "proto/serial_ports.h"

#include <libserialport.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

namespace vrlq {

namespace {

// A name without a number (or with more than 32 bits of one) sorts after every numbered name.
constexpr std::uint64_t kNoNumber = 4294967295u;
constexpr std::size_t kMaxNumberDigits = 10;

// Ports sort by their trailing number (COM2 before COM10, names without one last), then by name.
std::pair<std::uint64_t, std::string> port_sort_key(const std::string& name) {
    std::size_t start = name.size();
    while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
    std::uint64_t n = kNoNumber;
    if (start < name.size() && name.size() - start <= kMaxNumberDigits) {
        std::uint64_t v = std::stoull(name.substr(start));
        if (v <= kNoNumber) n = v;
    }
    return {n, name};
}

std::string trimmed(const char* text) {
    std::string t = text ? text : "";
    auto first = t.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return t.substr(first, t.find_last_not_of(" \t\r\n") - first + 1);
}

// "name · product (maker)" for USB adapters, "name · Bluetooth", else the bare name.
std::string port_label(sp_port* port, const std::string& name) {
    const std::string dot = " \u00b7 ";
    switch (sp_get_port_transport(port)) {
        case SP_TRANSPORT_USB: {
            std::string product = trimmed(sp_get_port_usb_product(port));
            std::string maker = trimmed(sp_get_port_usb_manufacturer(port));
            if (!product.empty() && !maker.empty()) return name + dot + product + " (" + maker + ")";
            if (!product.empty() || !maker.empty()) return name + dot + product + maker;
            return name;
        }
        case SP_TRANSPORT_BLUETOOTH: return name + dot + "Bluetooth";
        default: return name;
    }
}

}  // namespace

std::vector<SerialPortEntry> list_serial_ports() {
    std::vector<SerialPortEntry> ports;
    sp_port** list = nullptr;
    if (sp_list_ports(&list) == SP_OK) {
        for (sp_port** p = list; *p; ++p)
            if (const char* name = sp_get_port_name(*p)) ports.push_back({name, port_label(*p, name)});
        sp_free_port_list(list);
    }
    std::stable_sort(ports.begin(), ports.end(),
                     [](auto& x, auto& y) { return port_sort_key(x.name) < port_sort_key(y.name); });
    return ports;
}

}  // namespace vrlq
