/*
 * Asks libserialport for the machine's serial ports, labels them and puts them in a natural order.
 * list_serial_ports drives the rest: it turns the library's strings and transport into a name and
 * label per port, sorts the entries and returns them. The key, label and sort functions touch no
 * hardware and keep no state, so they work on plain values alone.
 */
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
// 4294967295 has ten digits, so a longer run without leading zeros cannot fit. The limit also
// keeps std::stoull from throwing on a long run.
constexpr std::size_t kMaxNumberDigits = 10;

std::string trimmed(const std::string& t) {
    auto first = t.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return t.substr(first, t.find_last_not_of(" \t\r\n") - first + 1);
}

// The library gives null for a text it does not know, and a std::string must not be built from
// null.
std::string text_of(const char* text) { return text ? text : ""; }

PortKind kind_of(sp_port* port) {
    switch (sp_get_port_transport(port)) {
        case SP_TRANSPORT_USB: return PortKind::Usb;
        case SP_TRANSPORT_BLUETOOTH: return PortKind::Bluetooth;
        default: return PortKind::Other;
    }
}

}  // namespace

std::pair<std::uint64_t, std::string> port_name_sort_key(const std::string& name) {
    std::size_t start = name.size();
    while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
    // "ttyS010" gives 10 and "ttyS00" gives 0; 4294967296 has ten digits but is too large, so it
    // keeps kNoNumber.
    std::uint64_t n = kNoNumber;
    if (start < name.size()) {
        std::size_t first = name.find_first_not_of('0', start);  // leading zeros do not make it larger
        if (first == std::string::npos) n = 0;
        else if (name.size() - first <= kMaxNumberDigits && std::stoull(name.substr(first)) <= kNoNumber)
            n = std::stoull(name.substr(first));
    }
    return {n, name};
}

std::string port_label(const std::string& name, PortKind kind, const std::string& product_text,
                       const std::string& maker_text) {
    const std::string dot = " \u00b7 ";
    switch (kind) {
        case PortKind::Usb: {
            std::string product = trimmed(product_text), maker = trimmed(maker_text);
            if (!product.empty() && !maker.empty()) return name + dot + product + " (" + maker + ")";
            // One of the two is empty here, so joining them yields the one that is known.
            if (!product.empty() || !maker.empty()) return name + dot + product + maker;
            return name;
        }
        case PortKind::Bluetooth: return name + dot + "Bluetooth";
        default: return name;
    }
}

void sort_serial_ports(std::vector<SerialPortEntry>& ports) {
    std::stable_sort(ports.begin(), ports.end(),
                     [](auto& x, auto& y) { return port_name_sort_key(x.name) < port_name_sort_key(y.name); });
}

std::vector<SerialPortEntry> list_serial_ports() {
    std::vector<SerialPortEntry> ports;
    sp_port** list = nullptr;
    if (sp_list_ports(&list) == SP_OK) {
        // The list ends with a null pointer. Names belong to the list, so they are copied into the
        // entries before it is freed.
        for (sp_port** p = list; *p; ++p)
            if (const char* name = sp_get_port_name(*p))
                ports.push_back({name, port_label(name, kind_of(*p), text_of(sp_get_port_usb_product(*p)),
                                                  text_of(sp_get_port_usb_manufacturer(*p)))});
        sp_free_port_list(list);
    }
    sort_serial_ports(ports);
    return ports;
}

}  // namespace vrlq
