#pragma once
// What a session connects to, handed by value to the transport that opens it beside the session's
// resolved settings (proto/profile.h). Only what is not a setting lives here: the target, who
// logs in and how, the protocol and the first size.
#include "proto/session.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vrlq {

struct AuthMethod {
    enum class Kind { Agent, Password, PrivateKey, KeyboardInteractive } kind = Kind::Password;
    std::string secret_ref;                     // Password
    std::string path;                           // PrivateKey
    std::optional<std::string> passphrase_ref;  // PrivateKey
};

// The secret reference a password login of `user` on `host` is asked under.
inline std::string password_secret_ref(const std::string& user, const std::string& host) {
    return "ask:password:" + user + "@" + host;
}

struct LaunchSpec {
    std::string host;
    std::string user;
    AuthMethod auth;
    std::uint16_t port = 0;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    Protocol protocol = Protocol::Ssh;
};

}  // namespace vrlq
