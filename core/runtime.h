#pragma once
// The asynchronous runtime every command handler, pump and timer runs on, plus a separate
// pool for blocking work (file I/O, key generation). One per process, never shut down early.
#include <asio.hpp>
#include <thread>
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

// Runs `fn` on the blocking pool; the awaiting coroutine resumes on its own executor with the result.
template <class Fn>
auto run_blocking(Runtime& rt, Fn fn) -> asio::awaitable<decltype(fn())> {
    co_return co_await asio::co_spawn(
        rt.blocking_pool().get_executor(),
        [fn = std::move(fn)]() mutable -> asio::awaitable<decltype(fn())> { co_return fn(); }, asio::use_awaitable);
}

}  // namespace vrlq
