#pragma once
// A session still opening, which the page can end by closing its tab (session_close with its id)
// at any step: reaching the server, the handshake, a question to the user, logging in.
//
// The opener races the transport's open against cancel(): asio's cancellation then ends every
// wait of the open on the runtime (connects, timers, proxies, questions). Work that waits outside
// the runtime (a libssh call on a connection's owner thread) registers a hook that makes it end
// (the socket shut down), held for as long as the thing it touches lives.
#include "proto/session.h"

#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace vrlq {

class OpenAttempt : public std::enable_shared_from_this<OpenAttempt> {
public:
    explicit OpenAttempt(asio::any_io_executor ex) : signal_(std::make_shared<PumpSignal>(ex)) {}

    // Any thread; once. Runs every hook held at that moment.
    void cancel();
    bool cancelled() const;

    // A hook run by cancel() (at once when the attempt is already cancelled) while the returned
    // holder lives; destroying the holder waits for a hook that is running.
    class Hook {
    public:
        ~Hook();
        Hook(const Hook&) = delete;
        Hook& operator=(const Hook&) = delete;

    private:
        friend class OpenAttempt;
        Hook(std::shared_ptr<OpenAttempt> a, std::list<std::function<void()>>::iterator at) : attempt_(std::move(a)), at_(at) {}
        std::shared_ptr<OpenAttempt> attempt_;
        std::list<std::function<void()>>::iterator at_;
    };
    std::unique_ptr<Hook> on_cancel(std::function<void()> hook);

    // Completes when cancel() has been called.
    asio::awaitable<void> until_cancelled();

private:
    static asio::awaitable<void> wait_for_cancel(std::shared_ptr<OpenAttempt> self);

    std::shared_ptr<PumpSignal> signal_;
    mutable std::mutex mu_;  // held while hooks run, so that a hook never runs after its holder went
    bool cancelled_ = false;
    std::list<std::function<void()>> hooks_;
};

}  // namespace vrlq
