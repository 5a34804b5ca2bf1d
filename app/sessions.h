#pragma once
// Terminal sessions: opening (spec → launch parameters → transport → registry → output pump),
// the output pump with its batches and flow control, and the session commands.
#include "app/app.h"
#include "app/dispatcher.h"
#include "proto/launch.h"
#include "proto/session.h"
#include "proto/session_log.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vrlq {

// What the page asks to open: an object (snake_case, or camelCase for the optional keys) or an
// array of the fields in this order.
struct OpenSpec {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::uint16_t cols = 0, rows = 0;
    std::optional<std::string> auth;
    std::optional<std::string> key_path;
    std::optional<std::int64_t> host_id;
    std::optional<std::string> protocol;
    std::optional<bool> remember_secret;
    static OpenSpec read(const Json& v);  // throws ReadError
};

inline constexpr std::size_t kBatchBytes = 65536;
inline constexpr std::uint64_t kHoldBackBytes = 524288;
inline constexpr std::chrono::milliseconds kFlushTick{8};

// Opens the session and answers its id; throws Error with the page's sentence.
asio::awaitable<std::string> open_session(App& app, OpenSpec spec, ByteChannel channel);

// The per-session task that turns transport events into page events and batched channel
// messages; runs on flow->wake's strand until the transport ends.
asio::awaitable<void> pump_session_output(Host& host, std::string id, std::shared_ptr<SessionFlow> flow,
                                          std::shared_ptr<EventQueue> queue, std::optional<SessionLog> log,
                                          ByteChannel channel);
// Starts the pump for a queue whose transport is already open.
void start_pump(App& app, std::string id, std::shared_ptr<SessionFlow> flow, std::shared_ptr<EventQueue> queue,
                std::optional<SessionLog> log, ByteChannel channel);

// {"id", "state"} under the given event name; failures are dropped.
void emit_id_state_event(Host& host, std::string_view event, const std::string& id, const std::string& text);
double latency_ms(std::uint64_t micros);

void register_session_commands(CommandTable& t);
// Closes every registered session and waits for the closes to finish (at exit).
void close_all_sessions(App& app);

}  // namespace vrlq
