#pragma once
// The resolved parameters of one session, handed by value to the transport that opens it.
#include "core/proxy.h"
#include "proto/session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vrlq {

struct AuthMethod {
    enum class Kind { Agent, Password, PrivateKey, KeyboardInteractive } kind = Kind::Password;
    std::string secret_ref;                     // Password
    std::string path;                           // PrivateKey
    std::optional<std::string> passphrase_ref;  // PrivateKey
};

struct JumpHost {
    std::string user;
    std::string host;
    AuthMethod auth;
    std::uint16_t port = 22;
};

struct ForwardSettings {
    std::string local_forwards;
    std::string remote_forwards;
    std::uint16_t dynamic_forward_port = 0;
    bool forwards_accept_remote = false;
};

struct SerialSettings {
    std::string parity = "none";
    std::string flow_control = "none";
    std::uint32_t baud = 115200;
    std::uint8_t data_bits = 8;
    std::uint8_t stop_bits = 1;
};

struct SshOptions {
    std::string cipher_preference, kex_preference, hostkey_preference;
    std::string remote_locale, terminal_modes, x11_display;
    std::uint32_t rekey_time_mins = 60;
    std::uint32_t rekey_data_mb = 1024;
    bool remote_command_pty = true;
    bool banner_display = true;
    bool allow_agent_forwarding = false;
    bool try_agent_first = false;
    bool prefer_keyboard_interactive = false;
    bool strict_host_key_checking = true;
    bool x11_forwarding = false;
};

struct LaunchSpec {
    std::string host;
    std::string user;
    AuthMethod auth;
    std::string term_type = "xterm-256color";
    std::vector<JumpHost> jump_hosts;
    ForwardSettings forwards;
    SerialSettings serial;
    std::string address_family = "auto";
    std::optional<std::string> remote_command;
    SshOptions ssh_options;
    ProxyConfig proxy;
    std::uint64_t keepalive_secs = 30;
    std::uint64_t connect_timeout_secs = 20;
    std::uint16_t port = 0;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    bool tcp_nodelay = true;
    bool compression = false;
    bool dont_start_shell = false;
    bool tcp_keepalives = false;
    Protocol protocol = Protocol::Ssh;
};

}  // namespace vrlq
