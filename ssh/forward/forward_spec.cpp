/*
 * Turns typed forward and display settings into checked values and words the messages for those
 * refused. Forward text is cut into lines, then into colon-separated fields; a bad line goes to
 * the invalid list with its reason and parsing goes on, so one typo does not lose the other
 * tunnels. The display parser gives a complete target or nothing. Both read their numbers through
 * one bounded decimal reader, and nothing is kept between calls.
 */
#include "ssh/forward/forward_spec.h"

#include "core/text.h"

#include <limits>

namespace vrlq::ssh {

namespace {

// A decimal number with an optional leading "+", at most `max`.
std::optional<std::uint64_t> decimal(std::string_view s, std::uint64_t max) {
    // One sign is dropped, so "+22" reads as 22, while "++22" and a lone "+" give nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // The limit is checked after each digit, so `v` is at most `max` before the next multiply;
        // even with the largest limit used here, 2^32-1, the product fits 64 bits however long the
        // text is.
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > max) return std::nullopt;
    }
    return v;
}

std::optional<std::uint16_t> port_number(std::string_view s) {
    auto v = decimal(trim_ascii_space(s), 65535);
    if (!v || *v == 0) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

}  // namespace

std::string fmt_forward_error(const ForwardError& e) {
    if (auto* i = std::get_if<ForwardInvalid>(&e)) return "`" + i->spec + "` is not a valid forward: " + i->reason;
    const auto& l = std::get<ForwardListenFailed>(e);
    return "could not listen on " + l.address + ": " + l.error;
}

std::optional<std::string> next_setting_line(std::string_view text, std::size_t& pos) {
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        line = trim_ascii_space(line.substr(0, line.find('#')));
        if (!line.empty()) return std::string(line);
    }
    return std::nullopt;
}

ParsedForwards parse_forward_specs(std::string_view text, std::string_view default_bind, std::string_view port_reason) {
    ParsedForwards out;
    std::size_t pos = 0;
    while (auto line = next_setting_line(text, pos)) {
        std::vector<std::string_view> fields;
        std::string_view rest = *line;
        for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1))
            fields.push_back(rest.substr(0, colon));
        fields.push_back(rest);
        auto refuse = [&](std::string_view reason) { out.invalid.push_back({*line, std::string(reason)}); };
        if (fields.size() != 3 && fields.size() != 4) {
            refuse("expected port:host:hostport");
            continue;
        }
        // With the bind address put in front, both forms share the same indexes: "8080:web:80"
        // becomes bind, 8080, web, 80. An empty first field, as in ":8080:web:80", counts as given
        // and stays empty.
        if (fields.size() == 3) fields.insert(fields.begin(), default_bind);
        if (fields[2].empty()) {
            refuse("the destination host is empty");
            continue;
        }
        auto listen = port_number(fields[1]);
        if (!listen) {
            refuse(port_reason);
            continue;
        }
        auto dest = port_number(fields[3]);
        if (!dest) {
            refuse("the destination port is not a number");
            continue;
        }
        // The fields are views into `line`, which ends with this pass, hence the copies.
        out.valid.push_back({std::string(fields[0]), std::string(fields[2]), *listen, *dest});
    }
    return out;
}

std::string X11Target::where() const {
    return unix_socket.empty() ? host + ":" + std::to_string(port) : unix_socket;
}

std::optional<X11Target> parse_x11_display(std::string_view text) {
    std::string_view d = trim_ascii_space(text);
    if (d.empty()) d = ":0";
    // Splitting at the last colon lets the host hold colons itself: "::1:0" gives host "::1" and
    // display 0.
    std::size_t colon = d.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = d.substr(0, colon), rest = d.substr(colon + 1);
    std::string_view number = rest, screen;
    bool has_screen = false;
    if (auto dot = rest.find('.'); dot != std::string_view::npos) {
        number = rest.substr(0, dot);
        screen = rest.substr(dot + 1);
        has_screen = true;
    }
    X11Target t;
    if (has_screen) {
        auto s = decimal(screen, std::numeric_limits<std::uint32_t>::max());
        if (!s) return std::nullopt;
        t.screen = static_cast<std::uint32_t>(*s);
    }
    // 59535 is the highest display whose port, 6000 plus the number, still fits 16 bits.
    auto n = decimal(number, 59535);
    if (!n) return std::nullopt;
    t.port = static_cast<std::uint16_t>(6000 + *n);
    t.host = host.empty() ? "127.0.0.1" : std::string(host);
    // Rebuilt from the value, not the text, so ":007" leads to socket X7.
    std::string num = std::to_string(*n);
    if (host.empty() || host == "localhost" || host == "unix") {
        t.unix_socket = "/tmp/.X11-unix/X" + num;
        t.display_name = ":" + num;
    } else {
        t.display_name = std::string(host) + ":" + num;
    }
    return t;
}

std::string bad_display_notice(std::string_view text) {
    return "[x11] `" + std::string(trim_ascii_space(text)) + "` is not a display \u2014 expected something like `localhost:0`";
}

}  // namespace vrlq::ssh
