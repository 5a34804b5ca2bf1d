#pragma once
// Which server names can stand in a known_hosts line as the one server they name. known_hosts
// reads a host field as a list of patterns (`,` separates, `*` and `?` match anything, `!` negates,
// `|` starts a hashed name, `@` a marker, `#` a comment, brackets a port), so a name holding any of
// these, white space or a control character could match other servers, or none.
#include <optional>
#include <string>
#include <string_view>

namespace vrlq {

// None when `host` may be a saved host's name, of any protocol: it holds no bidirectional control,
// which would show it as another name. Else the sentence that says why not.
std::optional<std::string> shown_host_name_problem(std::string_view host);

// None when `host` names one server in known_hosts, else the sentence that says why not.
std::optional<std::string> known_hosts_name_problem(std::string_view host);

// A host as a resolver, a server's direct-tcpip and known_hosts take it: an IPv6 address written
// in brackets ("[::1]", as a jump host names one) without them.
std::string bare_host(std::string_view host);

}  // namespace vrlq
