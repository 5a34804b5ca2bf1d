// The runtime's FIFO lock: waiters are served in the order they asked, and waiting never
// occupies a thread.
#include "core/async_mutex.h"
#include "core/error.h"
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <vector>

using namespace vrlq;

namespace {

template <class T>
T run(Runtime& rt, asio::awaitable<T> a) {
    return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
}

}  // namespace

TEST(AsyncMutex, WaitersAreServedInArrivalOrderOnOneThread) {
    Runtime rt(1);  // one worker: if a waiter blocked it, nothing else could run
    AsyncMutex m;
    std::vector<int> order;
    bool other_work_ran_while_waiting = false;

    auto result = run(rt, [&]() -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await m.lock();
        std::vector<std::future<void>> done;
        for (int i = 0; i < 20; ++i)
            done.push_back(asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
                auto g = co_await m.lock();
                order.push_back(i);
            }, asio::use_future));
        // Let every waiter queue up, then show the single thread is still free for other work.
        asio::steady_timer t(ex, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        co_await asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            other_work_ran_while_waiting = order.empty();
            co_return;
        }, asio::use_awaitable);
        held.release();
        for (int i = 0; i < 40 && order.size() < 20; ++i) {
            asio::steady_timer w(ex, std::chrono::milliseconds(5));
            co_await w.async_wait(asio::use_awaitable);
        }
        co_return order;
    }());

    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(result, expected);
    EXPECT_TRUE(other_work_ran_while_waiting);
}

TEST(AsyncMutex, TicketsTakenInOrderWinOverTaskStartOrder) {
    Runtime rt(4);
    AsyncMutex m;
    std::mutex mu;
    std::vector<int> order;
    std::vector<AsyncMutex::Ticket> tickets;
    for (int i = 0; i < 50; ++i) tickets.push_back(m.enqueue());
    std::vector<std::future<void>> done;
    // Start the tasks in reverse order: each must still get the lock in ticket order.
    for (int i = 49; i >= 0; --i)
        done.push_back(asio::co_spawn(rt.executor(), [&, i, t = std::move(tickets[i])]() mutable -> asio::awaitable<void> {
            auto g = co_await t.acquire();
            std::lock_guard lk(mu);
            order.push_back(i);
        }, asio::use_future));
    for (auto& f : done) f.get();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(AsyncMutex, AbandonedTicketPassesTheLockOn) {
    Runtime rt(2);
    AsyncMutex m;
    {
        auto first = m.enqueue();   // granted at once, then dropped unused
        auto second = m.enqueue();  // queued, then dropped unused
    }
    auto ok = run(rt, [&]() -> asio::awaitable<bool> {
        auto g = co_await m.lock();
        co_return g.owns_lock();
    }());
    EXPECT_TRUE(ok);
}

TEST(Runtime, BlockingWorkRunsOffTheRuntimeAndReturnsItsResultOrException) {
    Runtime rt(1);
    auto v = run(rt, [&]() -> asio::awaitable<std::string> {
        auto runtime_thread = std::this_thread::get_id();
        // A capture that owns memory: a double destruction of the function object shows here.
        std::string owned(100, 'x');
        auto job = [runtime_thread, owned] {
            return std::this_thread::get_id() == runtime_thread ? std::string("on the runtime") : owned;
        };
        std::string r = co_await run_blocking(rt, std::move(job));
        auto failing = [owned]() -> int { throw Error("disk full " + owned.substr(0, 1)); };
        try {
            co_await run_blocking(rt, std::move(failing));
        } catch (const Error& e) {
            r += e.what();
        }
        co_return r;
    }());
    EXPECT_EQ(v, std::string(100, 'x') + "disk full x");
}
