#pragma once
// How much of a session's output may be on its way to the page before the pump holds back. A fixed
// window leaves the pipe idle whenever the page draws faster than the window covers its round trip,
// so the window follows the page's measured drain rate, kept under the Ctrl+C bound: what the
// session's queue holds (kSessionHeldBytes), the pump's batch and what is in flight must drain
// within kDrainBudget at the page's rate (100 ms, leaving the rest of the 200 ms a user notices to the
// key's way there, the prompt's way back and the frames that draw it). Ctrl+C into a flood drops
// what the session holds, what is on its way and what the page has not parsed (output_pump.cpp,
// outputQueue.ts), but what is on its way still has to reach the page before the prompt can: the
// floor, kHoldBackBytes, bounds that while the rate is not measured yet (each flood starts there).
// 128 KiB: against 512 KiB it cut Ctrl+C under `yes` in the window from 84-92 to 73-77 ms (median)
// with the same output rate. Never more than kMaxWindowBytes.
//
// The rate is what the page acknowledged while it had output to draw, over the time it had some: the
// time between two checks of the pump counts when output was in flight at the first of them (an
// upper bound on the time the page was busy, so the rate errs low). Idle time never counts, so a
// page that keeps up and acknowledges each batch soon after it goes shows its rate too; a gap the
// pump did not watch (it was waiting for its transport) does not count either. A rate is taken once
// a span of at least kSpan holds kBusyInSpan of such time. Typing between two floods (an echo in
// flight for a moment) reads as a slow page, so each flood starts near the floor and measures anew:
// keeping the last flood's rate instead let a new flood's Ctrl+C pass 200 ms. The owner (the pump)
// calls observe() at each check.
#include "proto/session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace vrlq {

// The pump's batch goes at once when it reaches an eighth of the window (so that several batches are
// in flight and the pipe stays full), kept between these two sizes, and otherwise on its next tick.
// Each batch is one hand-over between threads and one event into the page: a page that draws fast
// takes a flood faster in fewer, larger ones. A session whose page draws slowly (many sessions
// streaming at once, each at the floor) keeps the small batches: larger ones put more of their
// output ahead of a keystroke's echo.
inline constexpr std::size_t kSmallestBatchBytes = 64 << 10;
inline constexpr std::size_t kBatchBytes = 256 << 10;
// The floor: what the page may always have in flight.
inline constexpr std::uint64_t kHoldBackBytes = 128 << 10;
inline constexpr std::uint64_t kMaxWindowBytes = 4 << 20;
// Ctrl+C counts as one into a flood, whose older output is dropped, while at least this much is in
// flight: a page that keeps up with `yes` still has 100-400 KiB on its way, a full-screen program
// that reads the key itself a screenful at most, acknowledged within a frame. (Half the window, the
// first rule, let up to 2 MiB of old output be drawn before the prompt once the window had grown.)
// The page drops what waits in it from the same amount (outputQueue.ts).
inline constexpr std::uint64_t kInterruptFloodBytes = 64 << 10;
inline constexpr std::chrono::milliseconds kDrainBudget{100};

class AckWindow {
public:
    using Clock = std::chrono::steady_clock;

    // At each check of the pump: the bytes in flight now and the total the page has acknowledged.
    void observe(Clock::time_point now, std::uint64_t in_flight, std::uint64_t acknowledged) {
        if (!last_) {
            span_since_ = now;
        } else if (last_->in_flight > 0 && now - last_->at <= kLongestGap) {
            busy_ += now - last_->at;
            acknowledged_while_busy_ += acknowledged - last_->acknowledged;
        }
        last_ = Check{now, in_flight, acknowledged};
        if (now - span_since_ < kSpan || busy_ < kBusyInSpan) return;
        double rate = static_cast<double>(acknowledged_while_busy_) / std::chrono::duration<double>(busy_).count();
        rate_ = rate_ > 0 ? (rate_ + rate) / 2 : rate;
        span_since_ = now;
        busy_ = {};
        acknowledged_while_busy_ = 0;
    }

    std::uint64_t bytes() const {
        double within_budget = rate_ * std::chrono::duration<double>(kDrainBudget).count() - kSessionHeldBytes - kBatchBytes;
        return std::clamp(static_cast<std::uint64_t>(std::max(0.0, within_budget)), kHoldBackBytes, kMaxWindowBytes);
    }

    // The size at which the pump's batch goes.
    std::size_t batch_bytes() const {
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(bytes() / 8, kSmallestBatchBytes, kBatchBytes));
    }

    // Bytes per second; 0 until a span has been measured.
    double rate() const { return rate_; }

private:
    static constexpr auto kSpan = std::chrono::milliseconds(100);
    static constexpr auto kBusyInSpan = std::chrono::milliseconds(10);
    static constexpr auto kLongestGap = std::chrono::milliseconds(50);

    struct Check {
        Clock::time_point at;
        std::uint64_t in_flight = 0, acknowledged = 0;
    };
    std::optional<Check> last_;
    Clock::time_point span_since_;
    Clock::duration busy_{};
    std::uint64_t acknowledged_while_busy_ = 0;
    double rate_ = 0;
};

}  // namespace vrlq
