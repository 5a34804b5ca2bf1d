#pragma once
// One thread that alone touches a set of objects and their sockets (libssh, for one, is not
// thread-safe per session). Coroutines on the runtime hand it requests as messages and await the
// results; the thread runs the requests one after another in the order they were posted, polls the
// watched sockets plus a wake-up descriptor, and completes each request back on the executor of
// whoever posted it.
#include "core/error.h"
#include "core/runtime.h"

#include <asio.hpp>

#include <sys/poll.h>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace vrlq {

// What a request still waiting when its thread stops completes with.
inline constexpr const char* kOwnerThreadStopped = "the connection's thread stopped before the request ran";

class OwnerThread {
public:
    OwnerThread();
    // Stops the thread (see shutdown).
    ~OwnerThread();
    OwnerThread(const OwnerThread&) = delete;
    OwnerThread& operator=(const OwnerThread&) = delete;

    // Runs `fn()` on the owner thread after every request posted before it, and completes with its
    // result or the exception it threw. The completion runs on the token's associated executor
    // (the awaiting coroutine's own, for asio::use_awaitable); never on the owner thread unless
    // that is the executor. A request still queued at shutdown completes with
    // Error(kOwnerThreadStopped), as does one posted afterwards.
    template <class Fn, class Token>
    auto async_run(Fn fn, Token&& token);

    // Awaitable form. Pass a named function object: GCC 12 destroys a capturing lambda temporary
    // written inside a co_await expression twice.
    template <class Fn>
    auto run(Fn fn) {
        return async_run(std::move(fn), asio::use_awaitable);
    }

    // Runs `fn()`, which must not throw, on the owner thread after every request posted before
    // it, completing nowhere: for nudges posted often (a completion would wake another thread
    // each time). Dropped unrun when the thread stops.
    template <class Fn>
    void run_detached(Fn fn) {
        post(std::make_unique<Detached<Fn>>(std::move(fn)));
    }

    using Clock = std::chrono::steady_clock;

    // Owner thread only (inside a request or a watch callback): call `on_ready(revents)` on this
    // thread whenever poll reports `fd` ready for `events`. Watching an fd again replaces its entry.
    // With `not_before`, `fd` is not polled before that time (requests still run meanwhile): a
    // reader taking a flood lets it gather, and takes it in fewer, larger reads.
    void watch(int fd, short events, std::function<void(short)> on_ready, Clock::time_point not_before = {});
    void unwatch(int fd);

    bool on_owner_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Lets a request that is running finish, completes every request still queued with
    // Error(kOwnerThreadStopped), and joins the thread. Idempotent; not from the owner thread.
    void shutdown();

private:
    struct Request {
        virtual ~Request() = default;
        virtual void run() = 0;
        virtual void fail(std::exception_ptr e) = 0;
    };
    template <class Handler, class Fn>
    struct RequestFor;
    template <class Fn>
    struct Detached final : Request {
        explicit Detached(Fn f) : fn(std::move(f)) {}
        void run() override { fn(); }
        void fail(std::exception_ptr) override {}
        Fn fn;
    };

    void post(std::unique_ptr<Request> r);
    void loop();
    void wake();

    int wake_fd_ = -1;
    std::mutex m_;
    bool stopping_ = false;
    std::deque<std::unique_ptr<Request>> queue_;
    struct Watch {
        short events;
        std::function<void(short)> on_ready;
        Clock::time_point not_before;
    };
    // Touched by the owner thread only.
    std::map<int, Watch> watched_;
    std::thread thread_;
};

// A request that calls `fn` and hands its outcome to a completion handler on the handler's executor.
template <class Handler, class Fn>
struct OwnerThread::RequestFor final : OwnerThread::Request {
    RequestFor(Handler h, Fn f) : handler(std::move(h)), fn(std::move(f)) {}
    void run() override { complete_with_call(std::move(handler), fn); }
    void fail(std::exception_ptr e) override { complete_with_error<std::invoke_result_t<Fn&>>(std::move(handler), std::move(e)); }

    Handler handler;
    Fn fn;
};

namespace detail {
template <class R>
struct OwnerSignature {
    using type = void(std::exception_ptr, R);
};
template <>
struct OwnerSignature<void> {
    using type = void(std::exception_ptr);
};
}  // namespace detail

template <class Fn, class Token>
auto OwnerThread::async_run(Fn fn, Token&& token) {
    using Signature = typename detail::OwnerSignature<std::invoke_result_t<Fn&>>::type;
    return asio::async_initiate<Token, Signature>(
        [this](auto handler, Fn f) {
            post(std::make_unique<RequestFor<decltype(handler), Fn>>(std::move(handler), std::move(f)));
        },
        token, std::move(fn));
}

}  // namespace vrlq
