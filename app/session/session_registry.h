#pragma once
#include "app/session/ack_window.h"
#include "core/async_mutex.h"
#include "proto/open_attempt.h"
#include "proto/session.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vrlq {

// The byte Ctrl+C types (ETX): the terminal's interrupt character.
inline constexpr char kInterrupt = '\x03';

// A session's output flow control: bytes sent to the page and not yet acknowledged, and the
// signal that wakes the session's output pump when that count falls.
struct SessionFlow {
    explicit SessionFlow(std::shared_ptr<PumpSignal> w) : wake(std::move(w)) {}
    std::shared_ptr<PumpSignal> wake;
    std::atomic<std::uint64_t> in_flight{0};
    std::atomic<std::uint64_t> acknowledged{0};  // all the page has acknowledged: its drain rate
    // Set when the session is closed: nobody acknowledges any more, so the pump must not wait for it.
    std::atomic<bool> released{false};
    // The session's event queue, which an interrupt marks.
    std::shared_ptr<EventQueue> queue;
    // How much the pump lets be in flight now (app/session/ack_window.h).
    std::atomic<std::uint64_t> window{0};

    // The page drew `bytes`: lowers in_flight (never below 0) and wakes the pump.
    void acknowledge(std::uint64_t bytes) {
        acknowledged.fetch_add(bytes);
        std::uint64_t cur = in_flight.load();
        while (!in_flight.compare_exchange_weak(cur, cur < bytes ? 0 : cur - bytes)) {}
        wake->notify();
    }

    // The user typed Ctrl+C, not written yet: the pump tells the page where the output older than
    // the key ends, and drops what it holds of it if the page is behind by kInterruptFloodBytes.
    // Only then: a full-screen program that reads the key itself (its terminal is raw) is not
    // flooding, and none of its output goes.
    void interrupt() {
        if (queue) queue->interrupt(in_flight.load() >= kInterruptFloodBytes);
    }
};

// The state `sessions`: open sessions and their output flow by session id.
struct SessionRegistry {
    AsyncMutex handles_lock;
    std::map<std::string, std::shared_ptr<SessionBackend>> handles;
    // Under handles_lock: closed sessions by the arrival of their session_close, so that a write
    // that arrived before the close but waited behind another answers that the session is closed.
    // An entry goes once a call that arrived after the close has looked.
    std::map<std::string, std::uint64_t> closed_at;
    // Under handles_lock: sessions still opening, which session_close cancels.
    std::map<std::string, std::shared_ptr<OpenAttempt>> opening;
    AsyncMutex flows_lock;
    std::map<std::string, std::shared_ptr<SessionFlow>> flows;
    std::atomic<std::uint64_t> next_id{0};
};

}  // namespace vrlq
