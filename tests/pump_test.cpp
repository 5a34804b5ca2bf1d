// The output pump between a transport's event queue and the page: batching, the flush tick,
// holding back on unacknowledged output, and the order of the last batch and the final state.
// A fake transport feeds the queue directly: these edges cannot be forced out of a real shell.
#include "app/app.h"
#include "app/session/output_pump.h"
#include "app/sessions.h"
#include "proto/notice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace vrlq;

namespace {

// Everything the page would see, in one sequence: events as "event:state", channel messages as sizes.
class SequenceHost final : public Host {
public:
    void send_channel(std::uint32_t, std::span<const std::uint8_t> bytes) override {
        std::lock_guard lk(mu);
        messages.push_back(bytes.size());
        received.append(bytes.begin(), bytes.end());
        seen.push_back("bytes:" + std::to_string(bytes.size()));
        cv.notify_all();
    }
    void emit(std::string_view event, Json payload) override {
        std::lock_guard lk(mu);
        std::string what = std::string(event);
        if (payload.contains("state")) what += ":" + payload["state"].get<std::string>();
        if (payload.contains("ms")) what += ":" + payload["ms"].dump();
        if (payload.contains("dropped")) what += payload["dropped"].get<bool>() ? ":dropped" : ":kept";
        seen.push_back(what);
        cv.notify_all();
    }
    std::optional<std::string> flash_window() override { return std::nullopt; }
    void request_exit(int) override {}

    // A pump that never gets there fails the test (the exception ends it) instead of hanging it.
    template <class Pred>
    void wait(Pred pred) {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return pred(); }))
            throw std::runtime_error("the page did not see what the test waits for within 30 s");
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    std::vector<std::size_t> messages;
    std::string received;  // every byte on the channel, in order

    // The channel's bytes that came before the first `event`.
    std::size_t bytes_before(std::string_view event) {
        std::lock_guard lk(mu);
        std::size_t n = 0;
        for (const auto& s : seen) {
            if (s == event) return n;
            if (s.starts_with("bytes:")) n += std::stoul(s.substr(6));
        }
        throw std::runtime_error("no " + std::string(event));
    }
};

struct PumpRig {
    Runtime rt{2, 1};
    SequenceHost host;
    std::shared_ptr<PumpSignal> signal = std::make_shared<PumpSignal>(rt.executor());
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>(signal);
    std::shared_ptr<SessionFlow> flow = [this] {
        auto f = std::make_shared<SessionFlow>(signal);
        f->queue = queue;
        return f;
    }();
    std::optional<EventSender> sender{EventSender(queue)};
    std::future<void> done;

    // `opened`: the transport's open succeeded, so the session's byte bound holds (the opener
    // attaches the queue then); a pump started with the open runs unattached until that.
    void start(bool opened = true) {
        done = asio::co_spawn(signal->strand(),
                              pump_session_output(host, "s1", Protocol::Raw, flow, queue, std::nullopt, ByteChannel(&host, 1)),
                              asio::use_future);
        if (opened) queue->attach();
    }
    void output(std::size_t n) { sender->send(event::Output{std::vector<std::uint8_t>(n, 'x')}); }
    void output(std::string_view text) { sender->send(event::Output{std::vector<std::uint8_t>(text.begin(), text.end())}); }
    void end() {
        sender.reset();
        done.get();
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(host.mu);
        return host.seen;
    }
};

}  // namespace

TEST(Pump, SmallOutputIsFlushedByTheTickAndCounted) {
    PumpRig rig;
    rig.start();
    rig.output(1000);
    rig.host.wait([&] { return rig.host.messages.size() == 1; });
    EXPECT_EQ(rig.host.messages[0], 1000u);
    EXPECT_EQ(rig.flow->in_flight.load(), 1000u);
    rig.end();
    EXPECT_EQ(rig.seen(), std::vector<std::string>{"bytes:1000"});
}

TEST(Pump, LargeBatchesGoAtOnce) {
    PumpRig rig;
    // Queued before the pump runs, so every chunk is handled before any tick can fire: two that
    // fill a batch together, then one that is a batch alone (a page not measured yet: small batches).
    const std::size_t half = kSmallestBatchBytes / 2, full = kSmallestBatchBytes + 4000;
    rig.output(half);
    rig.output(half + 1000);
    rig.output(full);
    rig.start();
    rig.host.wait([&] { return rig.host.messages.size() == 2; });
    EXPECT_EQ(rig.host.messages, (std::vector<std::size_t>{2 * half + 1000, full}));
    EXPECT_EQ(rig.flow->in_flight.load(), 2 * half + 1000 + full);
    rig.end();
}

TEST(Pump, HoldsBackAtTheThresholdAndResumesOnAcknowledgement) {
    for (std::uint64_t start : {kHoldBackBytes - 1, kHoldBackBytes}) {
        PumpRig rig;
        rig.flow->in_flight = start;
        rig.start();
        rig.sender->send(event::Opened{80, 24});
        rig.output(kBatchBytes);
        if (start < kHoldBackBytes) {
            rig.host.wait([&] { return rig.host.messages.size() == 1; });
        } else {
            // Held back: nothing is read, so the queue keeps both events until the page acknowledges.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(rig.queue->size(), 2u);
            EXPECT_TRUE(rig.seen().empty());
            rig.flow->in_flight.store(0);
            rig.flow->wake->notify();
            rig.host.wait([&] { return rig.host.messages.size() == 1; });
        }
        rig.end();
        EXPECT_EQ(rig.seen(), (std::vector<std::string>{"session_state:open", "bytes:" + std::to_string(kBatchBytes)})) << start;
    }
}

TEST(Pump, ClosedStateComesBeforeTheLastBatchWhichIsNotCounted) {
    PumpRig rig;
    rig.output(500);
    rig.sender->send(event::Closed{"the shell exited", std::nullopt, true});
    rig.output(7);  // behind Closed: never handled
    rig.start();
    rig.done.get();
    EXPECT_EQ(rig.seen(), (std::vector<std::string>{"session_state:closed_clean", "bytes:500"}));
    EXPECT_EQ(rig.flow->in_flight.load(), 0u);
    EXPECT_FALSE(rig.sender->send(event::Output{{1}}));  // the pump is gone
}

TEST(Pump, AQueueThatEndsWhileHeldBackIsNoticed) {
    PumpRig rig;
    rig.output(kHoldBackBytes);
    rig.start();
    rig.host.wait([&] { return rig.host.messages.size() == 1; });
    rig.end();  // the transport goes while nobody acknowledges: the pump ends without a state event
    EXPECT_EQ(rig.seen(), (std::vector<std::string>{"bytes:" + std::to_string(kHoldBackBytes)}));
}

TEST(Pump, EventsBecomePageEvents) {
    PumpRig rig;
    for (std::uint64_t us : {0ull, 49ull, 50ull, 12345ull, 12350ull, 1234567ull}) rig.sender->send(event::Latency{us});
    rig.sender->send(event::Connecting{});
    rig.sender->send(event::Authenticating{});
    rig.sender->send(event::Opened{1, 1});
    // States the page has passed are not shown again.
    rig.sender->send(event::Connecting{});
    rig.sender->send(event::Opened{1, 1});
    rig.sender->send(event::Closed{"dropped", std::nullopt, false});
    // An end that was not the session's own says why, in one red line after the state.
    const std::size_t lost_line = notice_bytes(NoticeColour::Red, "[raw] dropped").size();
    rig.start();
    rig.done.get();
    EXPECT_EQ(rig.seen(), (std::vector<std::string>{"session_latency:0.0", "session_latency:0.0", "session_latency:0.1",
                                                    "session_latency:12.3", "session_latency:12.4",
                                                    "session_latency:1234.6", "session_state:connecting",
                                                    "session_state:authenticating", "session_state:open",
                                                    "session_state:closed", "bytes:" + std::to_string(lost_line)}));
}

TEST(Pump, ATransportMaySendMoreThanTheQueueHoldsBeforeThePumpStarts) {
    PumpRig rig;
    // A reader thread that reports 2,000 events while the session is still being opened.
    std::thread reader([&] {
        for (int i = 0; i < 2000; ++i) rig.output(1);
    });
    reader.join();  // would hang if the queue were bounded before the pump runs
    rig.start();
    rig.end();
    std::size_t total = 0;
    for (auto n : rig.host.messages) total += n;
    EXPECT_EQ(total, 2000u);
}

// An open that fails: what its transport reported meanwhile (a server's banner, a notice) reaches
// the page, also when the page is far behind, and the pump ends although the failed transport still
// holds a sender, which is refused from then on.
TEST(Pump, AFailedOpenFlushesWhatWasReportedAndEndsDespiteAStraySender) {
    for (bool page_behind : {false, true}) {
        PumpRig rig;
        if (page_behind) rig.flow->in_flight = kMaxWindowBytes;
        rig.start(false);
        rig.sender->send(event::Authenticating{});
        rig.sender->send(event::Banner{"Authorised use only\n\uFFFD[2J"});
        rig.output("\x1b[31m[ssh] changed key\x1b[0m\r\n");
        // As the opener does when the open failed.
        rig.queue->end_sending();
        rig.flow->released.store(true);
        rig.flow->wake->notify();
        ASSERT_EQ(rig.done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << page_behind;
        rig.done.get();
        EXPECT_EQ(rig.host.received, "Authorised use only\r\n\uFFFD[2J\r\n\x1b[31m[ssh] changed key\x1b[0m\r\n")
            << page_behind;
        EXPECT_EQ(rig.seen().front(), "session_state:authenticating") << page_behind;
        SessionEvent late = event::Output{{'x'}};
        EXPECT_EQ(rig.sender->try_send(late), SendResult::Gone) << page_behind;
    }
}

TEST(ConnectionState, MovesOnlyForward) {
    using S = ConnectionState;
    struct Case {
        S from, to;
        bool moves;
    } cases[] = {
        {S::New, S::Connecting, true},          {S::Connecting, S::Authenticating, true},
        {S::Connecting, S::Open, true},          {S::Authenticating, S::Closed, true},
        {S::Open, S::ClosedClean, true},         {S::Open, S::Connecting, false},
        {S::Open, S::Open, false},               {S::Authenticating, S::Connecting, false},
        {S::Closed, S::ClosedClean, false},      {S::ClosedClean, S::Closed, false},
        {S::Closed, S::Open, false},
    };
    for (auto& c : cases) {
        ConnectionStateCell cell(c.from);
        EXPECT_EQ(cell.advance(c.to), c.moves) << state_word(c.from) << " -> " << state_word(c.to);
        EXPECT_EQ(cell.load(), c.moves ? c.to : c.from);
    }
    // Of two threads racing to end a session, exactly one wins (it alone sends Closed).
    for (int round = 0; round < 100; ++round) {
        ConnectionStateCell cell(S::Open);
        std::atomic<int> wins{0};
        std::thread a([&] { wins += cell.advance(S::ClosedClean); });
        std::thread b([&] { wins += cell.advance(S::Closed); });
        a.join();
        b.join();
        EXPECT_EQ(wins.load(), 1);
    }
}

TEST(Pump, WhatASessionHoldsIsBoundedInBytesAndTheProducerIsWokenWhenRoomReturns) {
    PumpRig rig;
    rig.start();
    rig.output(1);  // once this reached the page, the pump runs and the bound holds
    rig.host.wait([&] { return rig.host.messages.size() == 1; });
    constexpr std::size_t kChunk = 65536;
    std::uint64_t accepted = 1;
    // A producer that never blocks: it sends until the session is full while the page, which
    // acknowledges nothing, has the whole window.
    for (;;) {
        SessionEvent ev = event::Output{std::vector<std::uint8_t>(kChunk, 'x')};
        SendResult r = rig.sender->try_send(ev);
        ASSERT_NE(r, SendResult::Gone);
        if (r == SendResult::Sent) {
            accepted += kChunk;
            continue;
        }
        // The pump is still passing output on: room comes back, or the pump reaches the window.
        // Held back, it may still be taking in the batch it gathered meanwhile; once no room comes
        // for a while after that, none comes.
        const bool held = rig.flow->in_flight.load() >= kHoldBackBytes;
        auto room = std::make_shared<std::promise<void>>();
        rig.sender->when_room([room] { room->set_value(); });
        auto came = room->get_future().wait_for(std::chrono::milliseconds(held ? 500 : 20));
        if (held && came == std::future_status::timeout) break;
    }
    // Everything between the producer and the page: the queue, what the pump took and its batch.
    std::uint64_t sent = rig.flow->in_flight.load();
    EXPECT_LE(accepted - sent, kSessionHeldBytes + kChunk);
    EXPECT_LE(rig.queue->held(), kSessionHeldBytes + kChunk + kEventOverheadBytes);
    EXPECT_LT(sent, kHoldBackBytes + kBatchBytes + kChunk);

    // A producer on the runtime waits holding no thread, and goes on once the page acknowledges.
    std::promise<bool> woken;
    auto producer = [&]() -> asio::awaitable<void> {
        SessionEvent ev = event::Output{std::vector<std::uint8_t>(kChunk, 'y')};
        woken.set_value(co_await rig.sender->send_async(std::move(ev)));
    };
    asio::co_spawn(rig.rt.executor(), producer, asio::detached);
    auto delivered = woken.get_future();
    EXPECT_EQ(delivered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    rig.flow->in_flight.store(0);
    rig.flow->wake->notify();
    ASSERT_EQ(delivered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(delivered.get());
    rig.flow->released.store(true);  // nobody acknowledges any more: let the pump drain
    rig.end();
}

// The window follows the rate at which the page acknowledges while it has output to draw: from the
// floor for a page that has drawn nothing or draws slowly, up to what it draws in the budget, never
// past the ceiling; idle time and spans nobody watched do not lower the rate.
TEST(AckWindow, FollowsThePagesDrainRateBetweenTheFloorAndTheCeiling) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        double page_mb_per_s;
        std::chrono::milliseconds idle_between;  // nothing in flight between two bursts
        std::uint64_t expected;
        std::size_t batch;  // the size at which the pump's batch goes
    };
    // What a page drawing 20 MB/s draws in the budget, beside what the session's queue and the
    // pump's batch hold.
    const auto fast_page_window = static_cast<std::uint64_t>(20e6 * std::chrono::duration<double>(kDrainBudget).count()) -
                                  kSessionHeldBytes - kBatchBytes;
    const Case cases[] = {
        {"nothing measured yet", 0, 0ms, kHoldBackBytes, kSmallestBatchBytes},
        {"a slow page keeps the floor", 1, 0ms, kHoldBackBytes, kSmallestBatchBytes},
        {"a page whose queue and floor take the budget keeps the floor", 5, 0ms, kHoldBackBytes, kSmallestBatchBytes},
        {"a fast page: what it draws in the budget beside the queue", 20, 0ms, fast_page_window, fast_page_window / 8},
        {"a very fast page: the ceiling", 200, 0ms, kMaxWindowBytes, kBatchBytes},
        {"idle time between bursts does not count", 20, 2000ms, fast_page_window, fast_page_window / 8},
    };
    for (const Case& c : cases) {
        AckWindow window;
        auto now = AckWindow::Clock::time_point{};
        std::uint64_t acknowledged = 0;
        for (int burst = 0; burst < 2; ++burst) {
            // The pump checks every 5 ms; the page acknowledges at its rate all along.
            for (int tick = 0; tick <= 80 && c.page_mb_per_s > 0; ++tick) {
                window.observe(now, 1 << 20, acknowledged);
                now += 5ms;
                acknowledged += static_cast<std::uint64_t>(c.page_mb_per_s * 1e6 * 0.005);
            }
            window.observe(now, 0, acknowledged);
            now += c.idle_between;
        }
        EXPECT_NEAR(static_cast<double>(window.bytes()), static_cast<double>(c.expected), 0.02 * c.expected) << c.what;
        EXPECT_NEAR(static_cast<double>(window.batch_bytes()), static_cast<double>(c.batch), 0.02 * c.batch) << c.what;
    }
    // Checks far apart (the pump waited for its transport) measure nothing.
    AckWindow window;
    auto now = AckWindow::Clock::time_point{};
    for (int i = 0; i < 10; ++i) window.observe(now += 200ms, 1 << 20, static_cast<std::uint64_t>(i) << 30);
    EXPECT_EQ(window.bytes(), kHoldBackBytes);

    // A page that keeps up: each 64 KiB batch is acknowledged 0.2 ms after it goes, one every
    // millisecond, so nothing is in flight at every other check. It drains about 300 MB/s while it
    // has output, and takes the largest batches.
    AckWindow keeping_up;
    now = AckWindow::Clock::time_point{};
    std::uint64_t acknowledged = 0;
    for (int batch = 0; batch < 500; ++batch) {
        keeping_up.observe(now, 64 << 10, acknowledged);
        acknowledged += 64 << 10;
        keeping_up.observe(now + 200us, 0, acknowledged);
        now += 1ms;
    }
    EXPECT_EQ(keeping_up.bytes(), kMaxWindowBytes);
    EXPECT_EQ(keeping_up.batch_bytes(), kBatchBytes);
}

// The echo of a key reaches a page that has drawn everything at once, not on the tick; the pump
// still gathers output that streams.
TEST(Pump, LoneOutputToAnIdlePageGoesAtOnce) {
    PumpRig rig;
    rig.start();
    rig.output(1);
    rig.host.wait([&] { return rig.host.messages.size() == 1; });
    EXPECT_EQ(rig.flow->in_flight.load(), 1u);
    rig.flow->released.store(true);
    rig.end();
}

// Ctrl+C while the page is behind: the output the session holds is dropped, cut only where no
// sequence or character is open, and what comes after the interrupt reaches the page whole, whether
// it came before the pump saw the interrupt or after.
TEST(Pump, InterruptDropsHeldOutputBetweenSequenceBoundaries) {
    for (bool after_the_pump_saw_it : {true, false}) {
        PumpRig rig;
        rig.start();
        // What went to the page ends inside an SGR sequence.
        rig.output(std::string_view("abc\x1b[3"));
        rig.host.wait([&] { return rig.host.messages.size() == 1; });
        rig.flow->in_flight.store(kMaxWindowBytes);  // the page is far behind: the pump holds back
        // Held: the end of the SGR, text, a character split over two reads, and an OSC left open.
        rig.output(std::string_view("1;31mXYZ\xe2\x82"));
        rig.output(std::string_view("\xac more\x1b]0;ti"));
        rig.flow->interrupt();
        if (after_the_pump_saw_it) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (rig.queue->held() > 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(rig.queue->held(), 0u) << "the held output was not dropped";
        }
        // After the interrupt: the rest of the open OSC, then the prompt; the page catches up.
        rig.output(std::string_view("tle\x07$ "));
        rig.flow->in_flight.store(0);
        rig.flow->wake->notify();
        rig.host.wait([&] { return rig.host.received.ends_with("$ "); });
        EXPECT_EQ(rig.host.received, std::string("abc\x1b[3" "1;31m" "$ ")) << after_the_pump_saw_it;
        // The page hears of the interrupt after all it was sent before it, and before the rest.
        EXPECT_EQ(rig.host.bytes_before("session_interrupted:dropped"), 6u) << after_the_pump_saw_it;
        rig.flow->released.store(true);
        rig.end();
    }
}

// The driver discarded the rest of the flood on the interrupt: what comes after it (the echo of ^C,
// the prompt) is not the rest of the sequence the cut fell in, and is taken for it only up to a line
// end; the rest of a character that was cut is gone, and the byte that breaks it stays.
TEST(Pump, InterruptTakesTheRestOfACutSequenceOnlyUpToALineEnd) {
    struct Case {
        std::string_view held, after, shown;
    };
    const Case cases[] = {
        {"XYZ\x1b", "^C\r\n\x1b[?2004h$ ", "\r\n\x1b[?2004h$ "},
        {"XYZ\x1b]0;tit", "^C\r\n$ ", "\r\n$ "},
        {"XYZ\x1b[0", "^C\r\n$ ", "C\r\n$ "},  // ^ is a final byte: the sequence ends there
        {"XYZ\xe2\x82", "^C\r\n$ ", "^C\r\n$ "},
    };
    for (const Case& c : cases) {
        PumpRig rig;
        rig.start();
        rig.output(std::string_view("abc"));
        rig.host.wait([&] { return rig.host.messages.size() == 1; });
        rig.flow->in_flight.store(kMaxWindowBytes);
        rig.output(c.held);
        rig.flow->interrupt();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (rig.queue->held() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(rig.queue->held(), 0u) << "the held output was not dropped";
        rig.output(c.after);
        rig.flow->in_flight.store(0);
        rig.flow->wake->notify();
        rig.host.wait([&] { return rig.host.received.ends_with("$ "); });
        EXPECT_EQ(rig.host.received, "abc" + std::string(c.shown)) << c.held;
        rig.flow->released.store(true);
        rig.end();
    }
}

// Ctrl+C into a session whose page keeps up (a full-screen program reading the key): nothing is
// dropped, and the page still hears where the output older than the key ends.
TEST(Pump, InterruptWithThePageKeepingUpDropsNothing) {
    PumpRig rig;
    rig.start();
    rig.output(std::string_view("older"));
    rig.host.wait([&] { return rig.host.received == "older"; });
    rig.flow->interrupt();
    rig.host.wait([&] { return std::ranges::count(rig.host.seen, "session_interrupted:kept") == 1; });
    rig.output(std::string_view(" newer"));
    rig.host.wait([&] { return rig.host.received == "older newer"; });
    EXPECT_EQ(rig.host.bytes_before("session_interrupted:kept"), 5u);
    rig.flow->released.store(true);
    rig.end();
}
