#pragma once
// The output pump of one session: the only place where what a transport reports becomes
// something the page sees. Events become page events; output goes to the session log and, in
// batches, on the session's byte channel; while the page is behind in acknowledging, the pump
// reads nothing, the session's queue fills to its byte bound and the transport waits. How far the
// page may be behind follows its drain rate (app/session/ack_window.h).
#include "app/session/ack_window.h"
#include "app/app.h"
#include "app/host.h"
#include "app/session/session_registry.h"
#include "proto/session.h"
#include "proto/session_log.h"

#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vrlq {

// A batch waits at most this long for more output (the size at which it goes at once follows the
// page's drain rate: AckWindow::batch_bytes).
inline constexpr std::chrono::milliseconds kFlushTick{8};

// Runs on flow->wake's strand until the transport ends. `protocol` tags the line that says why
// a session ended when the end was not its own; `told` is the state the page already knows, which
// is not shown again.
asio::awaitable<void> pump_session_output(Host& host, std::string id, Protocol protocol,
                                          std::shared_ptr<SessionFlow> flow, std::shared_ptr<EventQueue> queue,
                                          std::optional<SessionLog> log, ByteChannel channel,
                                          ConnectionState told = ConnectionState::New);

// Told once, when the pump has ended (the value carries nothing: asio 1.22 cannot build a channel
// of an error code alone).
using PumpEnded = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Starts the pump as the session's open starts, so that what the transport reports while it opens
// (a server's banner, notices) reaches the page at once. The page has been told "connecting". An open that fails awaits the answer's
// PumpEnded before it answers, so that the page gets what was reported ahead of the failure.
std::shared_ptr<PumpEnded> start_pump(App& app, std::string id, Protocol protocol, std::shared_ptr<SessionFlow> flow,
                                      std::shared_ptr<EventQueue> queue, std::optional<SessionLog> log,
                                      ByteChannel channel);

}  // namespace vrlq
