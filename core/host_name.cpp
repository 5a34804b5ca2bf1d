/*
 * Checks host names byte by byte and returns a ready sentence for the first problem found, or
 * nullopt. The known_hosts check looks for control bytes, then pattern characters, then misplaced
 * brackets. Neither check calls the other, so a name that passes one can still fail the other.
 */
#include "core/host_name.h"

#include "core/text.h"

#include <algorithm>

namespace vrlq {

namespace {

// "[" IPv6 literal "]": the one place brackets belong in a host name.
bool bracketed_ipv6(std::string_view host) {
    // Four characters is the shortest form, `[::]`.
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    auto inner = host.substr(1, host.size() - 2);
    return inner.find(':') != std::string_view::npos && std::all_of(inner.begin(), inner.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
           });
}

}  // namespace

std::optional<std::string> shown_host_name_problem(std::string_view host) {
    if (auto c = bidi_control_in(host))
        return "the host name holds the bidirectional control " + code_point_text(*c) +
               ", which shows it as another name \u2014 type the name without it";
    return std::nullopt;
}

std::optional<std::string> known_hosts_name_problem(std::string_view host) {
    constexpr std::string_view kTail = ", which would match other servers in known_hosts \u2014 use the server's own name or address";
    for (std::size_t i = 0; i < host.size(); ++i) {
        // Where plain char is signed, 0xc2 would be negative and count as <= 0x20, so the byte is
        // compared unsigned.
        auto c = static_cast<unsigned char>(host[i]);
        // C0 controls, space, DEL, and C1 controls (U+0080 to U+009F, written C2 80 to C2 9F).
        bool control = c <= 0x20 || c == 0x7f ||
                       (c == 0xc2 && i + 1 < host.size() && static_cast<unsigned char>(host[i + 1]) <= 0x9f &&
                        static_cast<unsigned char>(host[i + 1]) >= 0x80);
        if (control) return "the host name holds white space or a control character" + std::string(kTail);
    }
    for (char c : std::string_view(",*?!|@#")) {
        if (host.find(c) != std::string_view::npos)
            return "the host name `" + std::string(host) + "` holds `" + std::string(1, c) + "`" + std::string(kTail);
    }
    // A form with a port, such as `[::1]:22`, is refused here because its last character is not
    // `]`.
    if (host.find_first_of("[]") != std::string_view::npos && !bracketed_ipv6(host))
        return "the host name `" + std::string(host) + "` holds a bracket that is not around an IPv6 address" +
               std::string(kTail);
    return std::nullopt;
}

std::string bare_host(std::string_view host) {
    // `[]` stays as it is, and no colon is needed: `[a]` becomes `a`.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

}  // namespace vrlq
