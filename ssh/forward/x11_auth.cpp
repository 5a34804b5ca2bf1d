/*
 * Checks the cookie in the setup message that opens an X11 connection and writes a new message
 * carrying the display's own credentials. The same unit prints a cookie as hex and reads
 * credentials from xauth's listing. The check keeps no state: it looks at the whole input from its
 * first byte each time, and leaves its result untouched while the message is incomplete.
 */
#include "ssh/forward/x11_auth.h"

#include <algorithm>
#include <sstream>

namespace vrlq::ssh {

namespace {

constexpr std::size_t kHeader = 12;

// Rounds up to a multiple of four, as X11 pads its fields: 18 becomes 20, 16 stays 16.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Compares without stopping early, so the time taken tells nothing about the cookie.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

X11Auth::~X11Auth() { std::fill(data.begin(), data.end(), std::uint8_t{0}); }

X11SetupCheck check_x11_setup(std::span<const std::uint8_t> in, std::span<const std::uint8_t> fake_cookie,
                              const X11Auth& real) {
    X11SetupCheck check;
    if (in.empty()) return check;
    bool msb = in[0] == 'B';
    if (!msb && in[0] != 'l') {
        check.result = X11SetupCheck::Result::Refused;
        return check;
    }
    if (in.size() < kHeader) return check;
    // The first byte chose the order: 'B' sends 18 as 0x00 0x12, 'l' as 0x12 0x00.
    auto u16 = [&](std::size_t at) {
        return msb ? static_cast<std::size_t>(in[at] << 8 | in[at + 1]) : static_cast<std::size_t>(in[at + 1] << 8 | in[at]);
    };
    std::size_t name_len = u16(6), data_len = u16(8);
    // An 18-byte name and 16-byte cookie make 12 + 20 + 16 = 48 bytes. Both lengths are 16-bit, so
    // the total cannot pass 131084.
    std::size_t total = kHeader + padded(name_len) + padded(data_len);
    if (in.size() < total) return check;
    auto name = in.subspan(kHeader, name_len);
    auto data = in.subspan(kHeader + padded(name_len), data_len);
    std::span<const std::uint8_t> protocol(reinterpret_cast<const std::uint8_t*>(kX11AuthProtocol.data()),
                                           kX11AuthProtocol.size());
    // An empty expected cookie is refused outright, or a client sending no cookie data would match
    // it.
    if (fake_cookie.empty() || !same_bytes(name, protocol) || !same_bytes(data, fake_cookie)) {
        check.result = X11SetupCheck::Result::Refused;
        return check;
    }
    auto put16 = [&](std::size_t v) {
        auto hi = static_cast<std::uint8_t>(v >> 8), lo = static_cast<std::uint8_t>(v & 0xFF);
        check.setup.push_back(msb ? hi : lo);
        check.setup.push_back(msb ? lo : hi);
    };
    // The client's byte order is kept because the rest of its stream uses it; the new lengths must
    // follow the same order. Empty credentials give a bare 12-byte header.
    check.setup.assign(in.begin(), in.begin() + 6);  // byte order and protocol version as sent
    put16(real.name.size());
    put16(real.data.size());
    check.setup.push_back(0);
    check.setup.push_back(0);
    check.setup.insert(check.setup.end(), real.name.begin(), real.name.end());
    check.setup.resize(check.setup.size() + padded(real.name.size()) - real.name.size(), 0);
    check.setup.insert(check.setup.end(), real.data.begin(), real.data.end());
    check.setup.resize(check.setup.size() + padded(real.data.size()) - real.data.size(), 0);
    // Counts input bytes, not the size of `setup`, which can differ; whatever follows `total` is
    // not part of the setup.
    check.consumed = total;
    check.result = X11SetupCheck::Result::Accepted;
    return check;
}

std::string cookie_hex(std::span<const std::uint8_t> cookie) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto b : cookie) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

X11Auth parse_xauth_list(std::string_view out) {
    std::istringstream lines{std::string(out)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string display, protocol, hex;
        // `display` is read only to get past it, so the first usable line wins whichever display
        // it names. An odd digit count cannot form whole bytes.
        if (!(words >> display >> protocol >> hex) || protocol != kX11AuthProtocol || hex.size() % 2) continue;
        std::vector<std::uint8_t> data;
        bool ok = true;
        for (std::size_t i = 0; i < hex.size() && ok; i += 2) {
            auto digit = [&](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                // The 0 returned next is a filler: `ok` ends the loop and the line's bytes are
                // dropped.
                ok = false;
                return 0;
            };
            int hi = digit(hex[i]), lo = digit(hex[i + 1]);
            data.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        }
        std::fill(hex.begin(), hex.end(), '\0');
        std::fill(line.begin(), line.end(), '\0');
        if (ok) return X11Auth(std::string(kX11AuthProtocol), std::move(data));
    }
    return {};
}

}  // namespace vrlq::ssh
