/*
 * Ends an open in progress from any thread: cancel() sets the flag under the mutex, runs the held
 * hooks, then wakes the coroutine that until_cancelled() runs on the signal's strand.
 */
#include "proto/open_attempt.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace vrlq {

void OpenAttempt::cancel() {
    {
        std::lock_guard lk(mu_);
        if (cancelled_) return;
        cancelled_ = true;
        for (auto& h : hooks_) h();
    }
    signal_->notify();
}

bool OpenAttempt::cancelled() const {
    std::lock_guard lk(mu_);
    return cancelled_;
}

// A hook registered after cancel() runs here at once, under the mutex. Hooks must not call back
// into this attempt, because the mutex is not recursive.
std::unique_ptr<OpenAttempt::Hook> OpenAttempt::on_cancel(std::function<void()> hook) {
    std::lock_guard lk(mu_);
    if (cancelled_) hook();
    hooks_.push_back(std::move(hook));
    return std::unique_ptr<Hook>(new Hook(shared_from_this(), std::prev(hooks_.end())));
}

OpenAttempt::Hook::~Hook() {
    std::lock_guard lk(attempt_->mu_);
    attempt_->hooks_.erase(at_);
}

asio::awaitable<void> OpenAttempt::until_cancelled() {
    co_await asio::co_spawn(signal_->strand(), wait_for_cancel(shared_from_this()), asio::use_awaitable);
}

// On the signal's strand, where it can be awaited.
asio::awaitable<void> OpenAttempt::wait_for_cancel(std::shared_ptr<OpenAttempt> self) {
    while (!self->cancelled()) co_await self->signal_->wait_until(PumpSignal::Clock::time_point::max());
}

}  // namespace vrlq
