#pragma once
// One command run on an open SSH connection beside the terminal, in a session channel of its own
// (no terminal, no environment, no input), its output collected up to a bound.
#include "core/runtime.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vrlq::ssh {

class Connection;

// What one run collected. Both texts are UTF-8, invalid sequences replaced by U+FFFD.
struct ExecOutput {
    std::string out;  // the channel's data
    std::string err;  // its extended data, of any type
    std::optional<std::uint32_t> exit_status;
};

// Reading stops after the read that takes standard output and error together past this many
// bytes; the run then holds at most one read more.
inline constexpr std::size_t kExecOutputLimit = 1 << 20;

// Runs `command` as it is (quoting is the caller's business) and collects its output until the
// server closes the channel, the connection ends or the bound is passed; the exit status that
// some servers send after end-of-file is kept. Throws SessionError (channel) when the channel
// cannot be opened or the command not sent. Never blocks the connection's thread.
asio::awaitable<ExecOutput> exec_capture(std::shared_ptr<Connection> connection, std::string command);

}  // namespace vrlq::ssh
