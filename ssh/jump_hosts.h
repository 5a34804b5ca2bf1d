#pragma once
// The `jump_hosts` setting: bastions to pass through on the way to a host, nearest first.
#include "proto/launch.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrlq::ssh {

struct JumpHost {
    std::string user;
    std::string host;
    AuthMethod auth;
    std::uint16_t port = 22;
};

// One entry that cannot be used, as written (trimmed), and why.
struct JumpHostError {
    std::string entry;
    std::string reason;
};

struct JumpHostList {
    std::vector<JumpHost> hops;
    std::vector<JumpHostError> errors;
};

// Entries are separated by commas and line feeds: "[user@]host[:port]", an IPv6 address in
// square brackets. Without a user the fallback user is taken. Each hop logs in with a password
// asked for under "ask:password:user@host". Unusable entries are listed, not fatal.
JumpHostList parse_jump_hosts(std::string_view text, const std::string& fallback_user);

// "`<entry>` is not a valid jump host: <reason>".
std::string fmt_jump_host_error(const JumpHostError& e);

}  // namespace vrlq::ssh
