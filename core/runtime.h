#pragma once
// The asynchronous runtime every command handler, pump and timer runs on, plus a separate
// pool for blocking work (file I/O, key generation). One per process, never shut down early.
#include <asio.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace vrlq {

class Runtime {
public:
    explicit Runtime(unsigned workers = std::thread::hardware_concurrency(), unsigned blocking = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Stops the workers after the queued work; used at process exit only.
    void shutdown();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
};

// Hands `handler` the outcome of a call (its exception, then its result unless void) on the
// handler's own executor. The helpers below run work elsewhere and complete the awaiter with it.
template <class R, class Handler>
void complete_with_error(Handler handler, std::exception_ptr err) {
    auto ex = asio::get_associated_executor(handler);
    if constexpr (std::is_void_v<R>) {
        asio::post(ex, [h = std::move(handler), err = std::move(err)]() mutable { std::move(h)(err); });
    } else {
        asio::post(ex, [h = std::move(handler), err = std::move(err)]() mutable { std::move(h)(err, R{}); });
    }
}

template <class Handler, class Fn>
void complete_with_call(Handler handler, Fn& fn) {
    using R = std::invoke_result_t<Fn&>;
    // The exception is posted only after its catch block has ended, so that no thread still
    // holds it while the awaiter already runs.
    std::exception_ptr err;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            result.emplace(true);
        } else {
            result.emplace(fn());
        }
    } catch (...) {
        err = std::current_exception();
    }
    if (err) return complete_with_error<R>(std::move(handler), std::move(err));
    auto ex = asio::get_associated_executor(handler);
    if constexpr (std::is_void_v<R>) {
        asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::exception_ptr()); });
    } else {
        asio::post(ex, [h = std::move(handler), r = std::move(*result)]() mutable {
            std::move(h)(std::exception_ptr(), std::move(r));
        });
    }
}

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with the result or
// the exception. Built with async_initiate rather than a coroutine lambda: GCC 12 destroys a
// capturing lambda temporary inside a co_await expression twice.
template <class Fn, class R = decltype(std::declval<Fn&>()())>
asio::awaitable<R> on_pool(asio::thread_pool& pool, Fn fn) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        [&pool](auto handler, Fn f) {
            asio::post(pool, [h = std::move(handler), f = std::move(f)]() mutable { complete_with_call(std::move(h), f); });
        },
        asio::use_awaitable, std::move(fn));
}

// Runs blocking work (file I/O, key generation) on the runtime's blocking pool.
// Pass a named function object (`co_await run_blocking(rt, std::move(job))`): GCC 12 destroys a
// temporary lambda written inside a co_await expression twice.
template <class Fn>
auto run_blocking(Runtime& rt, Fn fn) {
    return on_pool(rt.blocking_pool(), std::move(fn));
}

// Awaits `race`, an awaitable built with asio's `||`, on a strand of its own. The operator cancels
// the loser from the winner's completion; on the runtime's several threads that could run while the
// loser completes on another thread, both touching one cancellation slot (a crash). On one strand
// the completions take turns.
namespace detail {
// co_spawn's awaitable completion needs a default-constructible result; a socket is not.
template <class T, class Executor>
asio::awaitable<std::optional<T>, Executor> as_optional(asio::awaitable<T, Executor> a) {
    co_return co_await std::move(a);
}
}  // namespace detail

template <class T, class Executor>
asio::awaitable<T> race_on_strand(asio::awaitable<T, Executor> race) {
    auto ex = co_await asio::this_coro::executor;
    auto won = co_await asio::co_spawn(asio::make_strand(ex), detail::as_optional(std::move(race)), asio::use_awaitable);
    co_return std::move(*won);
}

}  // namespace vrlq
