#pragma once
// Telnet and raw TCP sessions: one socket, connected directly or through the session's proxy,
// read by one task on the runtime. Raw passes every byte unchanged; Telnet negotiates options,
// answers the terminal type and reports the window size (proto/telnet.h).
#include "proto/transport.h"

#include <chrono>

namespace vrlq {

// After a close has shut down our sending side, how long the far end gets to close its side
// before the socket is closed anyway (a one-client console port must become free again).
inline constexpr std::chrono::milliseconds kStreamCloseGrace{2000};

// The transports of protocols telnet and raw.
asio::awaitable<std::shared_ptr<SessionBackend>> open_stream_session(TransportOpen& open);

}  // namespace vrlq
