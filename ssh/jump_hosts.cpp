/*
 * Turns the text of the setting into an ordered list of hops plus a list of rejected entries. The
 * text is cut at commas and line feeds, and each trimmed piece becomes either a hop or a reason,
 * which decides the list it joins. Nothing is shared between calls, and no entry affects another.
 */
#include "ssh/jump_hosts.h"

#include "core/text.h"

#include <optional>
#include <variant>

namespace vrlq::ssh {

namespace {

bool all_digits(std::string_view s) {
    // The emptiness test is needed because the search alone finds no offending character in an
    // empty string.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A decimal port with one optional leading "+"; none when it is not one or above 65535.
std::optional<std::uint32_t> port_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (!all_digits(s)) return std::nullopt;
    std::uint32_t n = 0;
    // Checking the limit after each digit keeps `n` from overflowing on long input: it is at most
    // 65535 before the next step, so never above 655359.
    for (char c : s) {
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        if (n > 65535) return std::nullopt;
    }
    return n;
}

// One entry: a hop, or why it is not one.
std::variant<JumpHost, std::string> parse_entry(std::string_view entry, const std::string& fallback_user) {
    std::string user = fallback_user;
    std::string_view rest = entry;
    // The last "@" splits the entry, so "a@b@gate" gives user "a@b" and host "gate".
    if (auto at = entry.rfind('@'); at != std::string_view::npos) {
        user = entry.substr(0, at);
        // "@gate" is refused here; the fallback user serves only entries without an "@".
        if (user.empty()) return std::string("the user name is empty");
        rest = entry.substr(at + 1);
    }
    std::string_view host = rest;
    std::uint16_t port = 22;
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        auto before = rest.substr(0, colon), after = rest.substr(colon + 1);
        // "[2001:db8::1]" alone: the last colon sits inside the brackets.
        bool bracketed_without_port = before.ends_with(']') && !all_digits(after) && !after.empty();
        if (!bracketed_without_port) {
            auto n = port_number(after);
            if (!n) return std::string("the port is not a number");
            if (*n == 0) return std::string("port 0 is not a destination");
            port = static_cast<std::uint16_t>(*n);
            host = before;
        }
    }
    if (host.empty()) return std::string("the host is empty");
    if (user.empty()) return std::string("no user name, and none to fall back on");
    // The password is asked for under the host as written, without a plain port.
    std::string_view ref_host = rest;
    // "gate:2222" gives "gate" here, while "gate:+2222" keeps its suffix because "+" is not a
    // digit.
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos && all_digits(rest.substr(colon + 1)))
        ref_host = rest.substr(0, colon);
    JumpHost hop;
    hop.user = user;
    hop.host = std::string(host);
    hop.port = port;
    hop.auth.kind = AuthMethod::Kind::Password;
    hop.auth.secret_ref = password_secret_ref(user, std::string(ref_host));
    return hop;
}

}  // namespace

JumpHostList parse_jump_hosts(std::string_view text, const std::string& fallback_user) {
    JumpHostList out;
    while (!text.empty()) {
        auto end = text.find_first_of(",\n");
        auto entry = trim_ascii_space(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Blank pieces, as in "a,,b" or after a trailing line feed, are not errors.
        if (entry.empty()) continue;
        auto parsed = parse_entry(entry, fallback_user);
        // "a,b:x,c" yields hops a and c and one error, so a caller must look at `errors` before
        // using the route.
        if (auto* hop = std::get_if<JumpHost>(&parsed))
            out.hops.push_back(std::move(*hop));
        else
            out.errors.push_back({std::string(entry), std::get<std::string>(parsed)});
    }
    return out;
}

std::string fmt_jump_host_error(const JumpHostError& e) {
    return "`" + e.entry + "` is not a valid jump host: " + e.reason;
}

}  // namespace vrlq::ssh
