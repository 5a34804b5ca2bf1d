// The owner thread: requests run one by one in the order posted, completions come back on the
// runtime, a slow request holds up only its own thread, shutdown fails what is still waiting, and
// the owned objects and sockets are touched by the owner thread alone. Also run under
// ThreadSanitizer (build-tsan), which reports any access from another thread as a race.
#include "core/owner_thread.h"
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace vrlq;

namespace {

// An object that only its owner thread may touch; any other thread ends the test run.
class Owned {
public:
    explicit Owned(const OwnerThread& owner) : owner_(owner) {}
    std::vector<int>& items() {
        check();
        return items_;
    }
    std::string& text() {
        check();
        return text_;
    }

private:
    void check() const {
        if (!owner_.on_owner_thread()) fail_fast("test", "an owned object was touched from another thread");
    }
    const OwnerThread& owner_;
    std::vector<int> items_;
    std::string text_;
};

template <class T>
T run_on(Runtime& rt, asio::awaitable<T> a) {
    return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
}

// What a request completed with, read on the thread that completes it: "ok" or the error's text.
// (Handing the exception itself to another thread through a future trips ThreadSanitizer, which
// cannot see the reference counting inside the uninstrumented standard library.)
std::string outcome(std::exception_ptr e) {
    if (!e) return "ok";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

// A request that waits until the test opens the gate: a slow call into a library, say.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::promise<void> entered;
};

}  // namespace

TEST(OwnerThread, RequestsRunInTheOrderPostedAndCompleteOnTheRuntime) {
    Runtime rt(3);
    OwnerThread owner;
    Owned owned(owner);

    // Posted from four threads at once: each thread's requests keep their order.
    constexpr int kThreads = 4, kEach = 200;
    std::atomic<int> completed{0};
    std::atomic<int> completed_off_the_runtime{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto job = [&owned, value = t * kEach + i] { owned.items().push_back(value); };
                owner.async_run(std::move(job), asio::bind_executor(rt.executor(), [&](std::exception_ptr e) {
                    if (e || !rt.io().get_executor().running_in_this_thread()) ++completed_off_the_runtime;
                    ++completed;
                }));
            }
        });
    for (auto& p : posters) p.join();

    // A coroutine's request runs after everything posted before it and resumes on the runtime.
    auto seen = run_on(rt, [&]() -> asio::awaitable<std::vector<int>> {
        auto copy = [&owned] { return owned.items(); };
        auto items = co_await owner.run(std::move(copy));
        EXPECT_TRUE(rt.io().get_executor().running_in_this_thread());
        co_return items;
    }());
    ASSERT_EQ(seen.size(), std::size_t{kThreads * kEach});
    std::vector<int> next(kThreads, 0);
    for (int v : seen) {
        int t = v / kEach;
        EXPECT_EQ(v % kEach, next[t]) << "thread " << t;
        next[t] = v % kEach + 1;
    }

    // Results and exceptions both travel back.
    auto outcome = run_on(rt, [&]() -> asio::awaitable<std::string> {
        auto answer = [] { return std::string("forty-two"); };
        std::string got = co_await owner.run(std::move(answer));
        auto refuse = []() -> int { throw Error("refused"); };
        try {
            co_await owner.run(std::move(refuse));
        } catch (const Error& e) {
            got += std::string(" / ") + e.what();
        }
        co_return got;
    }());
    EXPECT_EQ(outcome, "forty-two / refused");

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (completed < kThreads * kEach && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(completed, kThreads * kEach);
    EXPECT_EQ(completed_off_the_runtime, 0);
}

TEST(OwnerThread, NudgesRunOnTheOwnerThreadInTheOrderPosted) {
    OwnerThread owner;
    std::vector<int> seen;  // touched on the owner thread only
    std::atomic<int> elsewhere{0};
    for (int i = 0; i < 100; ++i)
        owner.run_detached([&, i] {
            if (!owner.on_owner_thread()) ++elsewhere;
            seen.push_back(i);
        });
    auto read = [&seen] { return seen; };
    std::vector<int> want(100);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(owner.async_run(std::move(read), asio::use_future).get(), want);
    EXPECT_EQ(elsewhere, 0);
}

TEST(OwnerThread, ASlowRequestDelaysOnlyItsOwnThread) {
    Runtime rt(1);
    OwnerThread slow, other;
    Gate gate;
    auto blocked = [&gate] {
        gate.entered.set_value();
        gate.opened.wait();
        return 1;
    };
    auto slow_done = slow.async_run(std::move(blocked), asio::use_future);
    auto after = [] { return 2; };
    auto queued_behind = slow.async_run(std::move(after), asio::use_future);
    gate.entered.get_future().wait();

    // The other thread and the runtime's single worker carry on while the slow request runs.
    int served = run_on(rt, [&]() -> asio::awaitable<int> {
        int n = 0;
        for (int i = 0; i < 50; ++i) {
            auto one = [] { return 1; };
            n += co_await other.run(std::move(one));
        }
        co_return n;
    }());
    EXPECT_EQ(served, 50);
    EXPECT_EQ(queued_behind.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    gate.open.set_value();
    EXPECT_EQ(slow_done.get(), 1);
    EXPECT_EQ(queued_behind.get(), 2);
}

TEST(OwnerThread, ShutdownCompletesEveryPendingRequestWithAnError) {
    OwnerThread owner;
    Gate gate;
    auto blocked = [&gate] {
        gate.entered.set_value();
        gate.opened.wait();
        return std::string("finished");
    };
    auto running = owner.async_run(std::move(blocked), asio::use_future);
    gate.entered.get_future().wait();
    std::vector<std::promise<std::string>> waiting(10);
    for (auto& w : waiting) {
        auto never = [] { return 0; };
        owner.async_run(std::move(never), [&w](std::exception_ptr e, int) { w.set_value(outcome(e)); });
    }

    // A nudge completes nowhere: still queued at shutdown, it is dropped unrun.
    std::atomic<bool> nudged{false};
    owner.run_detached([&nudged] { nudged = true; });

    std::thread stopper([&] { owner.shutdown(); });
    // Those still waiting fail at once, while the running request is still inside its call.
    for (auto& w : waiting) EXPECT_EQ(w.get_future().get(), kOwnerThreadStopped);
    gate.open.set_value();
    stopper.join();
    EXPECT_EQ(running.get(), "finished");
    EXPECT_FALSE(nudged);

    std::promise<std::string> late;
    auto after = [] {};
    owner.async_run(std::move(after), [&late](std::exception_ptr e) { late.set_value(outcome(e)); });
    EXPECT_EQ(late.get_future().get(), kOwnerThreadStopped);
    owner.shutdown();  // a second time changes nothing
}

TEST(OwnerThread, WatchedSocketsAreServedOnTheOwnerThread) {
    Runtime rt(2);
    OwnerThread owner;
    Owned owned(owner);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int ours = pair[0], peer = pair[1];

    auto start = [&owner, &owned, ours] {
        owner.watch(ours, POLLIN, [&owned, ours](short) {
            char buf[256];
            ssize_t n = read(ours, buf, sizeof buf);
            if (n > 0) owned.text().append(buf, static_cast<std::size_t>(n));
        });
    };
    owner.async_run(std::move(start), asio::use_future).get();

    std::string sent;
    for (int i = 0; i < 100; ++i) {
        std::string line = "line " + std::to_string(i) + "\n";
        ASSERT_EQ(write(peer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        sent += line;
    }

    // Ask until everything has arrived (bounded by the deadline), reading only on the owner thread.
    auto received = run_on(rt, [&]() -> asio::awaitable<std::string> {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string got;
        while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
            auto look = [&owned] { return owned.text(); };
            got = co_await owner.run(std::move(look));
        }
        auto stop = [&owner, ours] { owner.unwatch(ours); };
        co_await owner.run(std::move(stop));
        co_return got;
    }());
    EXPECT_EQ(received, sent);
    owner.shutdown();
    close(ours);
    close(peer);
}

// A reader that lets a flood gather: its socket, readable all along, is not reported before the
// watch's start, while requests still run at once.
TEST(OwnerThread, AWatchWithALaterStartWaitsForItWhileRequestsRun) {
    OwnerThread owner;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int ours = pair[0], peer = pair[1];
    ASSERT_EQ(write(peer, "x", 1), 1);  // readable before it is watched
    using Clock = OwnerThread::Clock;
    std::atomic<int> reports = 0;
    std::promise<Clock::time_point> reported;
    auto watch_from = [&](Clock::duration later) {
        auto start = Clock::now() + later;
        auto arm = [&, start] {
            owner.watch(
                ours, POLLIN,
                [&](short) {
                    if (reports++ == 0) reported.set_value(Clock::now());
                    owner.unwatch(ours);
                },
                start);
        };
        owner.async_run(std::move(arm), asio::use_future).get();
        return start;
    };

    watch_from(std::chrono::hours(1));
    // Time in which a watch that ignored its start would have been reported (no wait for success).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto look = [&] { return reports.load(); };
    EXPECT_EQ(owner.async_run(std::move(look), asio::use_future).get(), 0);

    auto start = watch_from(std::chrono::milliseconds(100));  // replaces the first watch
    auto came = reported.get_future();
    ASSERT_EQ(came.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_GE(came.get(), start);
    owner.shutdown();
    EXPECT_EQ(reports.load(), 1);
    close(ours);
    close(peer);
}
