#pragma once
// How the user writes tunnels and the X display: forward specs ("[bind:]port:host:hostport", one
// per line, "#" starts a comment) and the X11 display ("host:display.screen"). Pure text rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vrlq::ssh {

// One tunnel, for local and remote forwards alike.
struct ForwardSpec {
    std::string bind_address;  // where to listen (here for a local forward, on the server for a remote one)
    std::string host;          // where to connect (as seen from the other end)
    std::uint16_t listen_port = 0;
    std::uint16_t host_port = 0;
    bool operator==(const ForwardSpec&) const = default;
};

struct ForwardInvalid {
    std::string spec;    // the line, trimmed
    std::string reason;  // one of the fixed reason texts
    bool operator==(const ForwardInvalid&) const = default;
};
struct ForwardListenFailed {
    std::string address;  // "bind:port"
    std::string error;
};
using ForwardError = std::variant<ForwardInvalid, ForwardListenFailed>;
std::string fmt_forward_error(const ForwardError& e);

inline constexpr std::string_view kLocalPortReason = "the listening port is not a number";
inline constexpr std::string_view kRemotePortReason = "the remote port is not a number";

// The next line of a multi-line setting with its comment cut and its blanks trimmed, skipping
// empty ones; `pos` moves past the line.
std::optional<std::string> next_setting_line(std::string_view text, std::size_t& pos);

struct ParsedForwards {
    std::vector<ForwardSpec> valid;
    std::vector<ForwardInvalid> invalid;
};
ParsedForwards parse_forward_specs(std::string_view text, std::string_view default_bind, std::string_view port_reason);

// Where the local X server listens. A display without a host, or with "localhost" or "unix", is
// the Unix socket of that display; any other host is reached over TCP at 6000 plus the display.
struct X11Target {
    std::string host;  // "127.0.0.1" when the display names none
    std::uint32_t screen = 0;
    std::uint16_t port = 6000;
    std::string unix_socket;   // "/tmp/.X11-unix/X<n>", or empty for TCP
    std::string display_name;  // how xauth names it: ":<n>" or "host:<n>"
    // Where connections go, for notices: the socket path or "host:port".
    std::string where() const;
};
// The display, or nothing when `text` (trimmed; empty means ":0") is not one.
std::optional<X11Target> parse_x11_display(std::string_view text);
// "[x11] `{}` is not a display — expected something like `localhost:0`"
std::string bad_display_notice(std::string_view text);

}  // namespace vrlq::ssh
