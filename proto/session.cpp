#include "proto/session.h"

#include <cstring>

namespace vrlq {

std::string SessionError::sentence(Kind kind, const std::string& text) {
    switch (kind) {
        case Kind::Connect: return "connection failed: " + text;
        case Kind::Auth: return "authentication failed: " + text;
        case Kind::HostKey: return "host key rejected: " + text;
        case Kind::Channel: return "channel error: " + text;
        case Kind::Closed: return "session is closed";
        case Kind::Io: return text;
    }
    return text;
}

SessionError SessionError::io(int err) { return {Kind::Io, std::strerror(err)}; }

Protocol protocol_from_word(std::string_view word) {
    if (word == "telnet") return Protocol::Telnet;
    if (word == "raw") return Protocol::Raw;
    if (word == "serial") return Protocol::Serial;
    if (word == "local") return Protocol::Local;
    return Protocol::Ssh;
}

void PumpSignal::notify() {
    if (!pending_.exchange(true))
        asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> PumpSignal::wait_until(Clock::time_point deadline) {
    if (pending_.exchange(false)) co_return;
    timer_.expires_at(deadline);
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool EventQueue::send_blocking(SessionEvent ev) {
    {
        std::unique_lock lk(mu_);
        not_full_.wait(lk, [&] { return receiver_gone_ || !attached_ || items_.size() < kEventQueueCapacity; });
        if (receiver_gone_) return false;
        items_.push_back(std::move(ev));
        // The pump waits only once it found the queue empty, so only the first event wakes it.
        if (items_.size() > 1) return true;
    }
    signal_->notify();
    return true;
}

void EventQueue::attach() {
    std::lock_guard lk(mu_);
    attached_ = true;
}

bool EventQueue::take_all(std::deque<SessionEvent>& out) {
    std::unique_lock lk(mu_);
    if (items_.empty()) return false;
    bool was_full = items_.size() >= kEventQueueCapacity;
    out.swap(items_);
    lk.unlock();
    if (was_full) not_full_.notify_all();
    return true;
}

bool EventQueue::ended() {
    std::lock_guard lk(mu_);
    return senders_ == 0 && items_.empty();
}

std::size_t EventQueue::size() {
    std::lock_guard lk(mu_);
    return items_.size();
}

void EventQueue::close_receiver() {
    {
        std::lock_guard lk(mu_);
        receiver_gone_ = true;
        items_.clear();
    }
    not_full_.notify_all();
}

void EventQueue::add_sender() {
    std::lock_guard lk(mu_);
    ++senders_;
}

void EventQueue::drop_sender() {
    bool last;
    {
        std::lock_guard lk(mu_);
        last = --senders_ == 0;
    }
    if (last) signal_->notify();
}

}  // namespace vrlq
