/*
 * Carries a session's events from its transport to the output pump, and holds the state, wording
 * and protocol words around them. Senders push into an EventQueue bounded in bytes, and PumpSignal
 * wakes the pump, which takes events in batches and releases their bytes once handled; that
 * release lets waiting senders go on. One mutex guards the queue's counters, and wakers and
 * signals run after it is unlocked. A session's end goes through ConnectionStateCell first, so
 * that a single caller reports it.
 */
#include "proto/session.h"

#include "core/text.h"

#include <cstring>
#include <utility>

namespace vrlq {

// Closed ignores `text`, and Io passes it on without a lead.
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
#define VRLQ_PROTOCOL_WORD(name, w, port) \
    if (word == w) return Protocol::name;
    VRLQ_PROTOCOLS(VRLQ_PROTOCOL_WORD)
#undef VRLQ_PROTOCOL_WORD
    return Protocol::Ssh;
}

std::string_view protocol_word(Protocol p) {
    switch (p) {
#define VRLQ_PROTOCOL_CASE(name, w, port) \
    case Protocol::name: return w;
        VRLQ_PROTOCOLS(VRLQ_PROTOCOL_CASE)
#undef VRLQ_PROTOCOL_CASE
    }
    return "ssh";
}

std::string connection_lost_reason(const std::error_code& ec) {
    // asio's codes and the standard ones are of different categories.
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == std::errc::connection_reset ||
        ec == std::errc::broken_pipe)
        return "the server reset the connection";
    if (ec == asio::error::timed_out || ec == std::errc::timed_out)
        return "the connection was lost: the far end stopped answering";
    return "the connection was lost: " + ec.message();
}

std::string_view state_word(ConnectionState s) {
    switch (s) {
        case ConnectionState::New: return "";
        case ConnectionState::Connecting: return "connecting";
        case ConnectionState::Authenticating: return "authenticating";
        case ConnectionState::Open: return "open";
        case ConnectionState::Closed: return "closed";
        case ConnectionState::ClosedClean: return "closed_clean";
    }
    return "closed";
}

namespace {
// The two ends share a rank: neither follows the other.
int rank(ConnectionState s) { return static_cast<int>(is_end(s) ? ConnectionState::Closed : s); }
}  // namespace

// A failed exchange reloads `cur`, so the rank is checked again against what another thread
// stored. From Closed, a move to ClosedClean compares 4 with 4 and is refused.
bool ConnectionStateCell::advance(ConnectionState next) {
    ConnectionState cur = s_.load();
    do {
        if (rank(next) <= rank(cur)) return false;
    } while (!s_.compare_exchange_weak(cur, next));
    return true;
}

// A burst of signals posts one cancel, because only the call that flips pending_ posts. The timer
// is not thread-safe, so it is touched on the strand alone, and the shared pointer keeps the
// signal alive until the post runs.
void PumpSignal::notify() {
    if (!pending_.exchange(true))
        asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

// A signal that comes after this check posts its cancel to the strand, which this coroutine
// occupies until it is suspended in the timer wait, so the cancel finds the wait in place.
// pending_ stays set after such a wake, and the next call then returns at once.
asio::awaitable<void> PumpSignal::wait_until(Clock::time_point deadline) {
    if (pending_.exchange(false)) co_return;
    timer_.expires_at(deadline);
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Capacity, not size, since that is what the buffer occupies.
std::size_t held_bytes_of(const SessionEvent& ev) {
    auto* out = std::get_if<event::Output>(&ev);
    return kEventOverheadBytes + (out ? out->bytes.capacity() : 0);
}

SendResult EventQueue::try_send(SessionEvent& ev) {
    {
        std::lock_guard lk(mu_);
        // Tested before room, because has_room() is also true once the receiver is gone or sending
        // has ended.
        if (receiver_gone_ || sending_ended_) return SendResult::Gone;
        if (!has_room()) return SendResult::Full;
        std::size_t bytes = held_bytes_of(ev);
        bool output = std::holds_alternative<event::Output>(ev);
        held_ += bytes;
        queued_bytes_ += bytes;
        items_.push_back(std::move(ev));
        ++pushed_;
        // The pump waits only once it took everything, so one wake per take is enough.
        if (woken_ || (output && queued_bytes_ < wake_bytes_)) return SendResult::Sent;
        woken_ = true;
    }
    signal_->notify();
    return SendResult::Sent;
}

// Another sender may take the room between the wake and the retry, so try_send decides again each
// time; on Full it leaves `ev` intact.
bool EventQueue::send_blocking(SessionEvent ev) {
    for (;;) {
        switch (try_send(ev)) {
            case SendResult::Sent: return true;
            case SendResult::Gone: return false;
            case SendResult::Full: break;
        }
        std::unique_lock lk(mu_);
        room_.wait(lk, [&] { return has_room(); });
    }
}

void EventQueue::wake_senders(const std::vector<std::function<void()>>& wakers) {
    room_.notify_all();
    for (const auto& w : wakers) w();
}

// Call with mu_ held, and run the result after unlocking: a waker may call try_send, which locks
// mu_ again.
std::vector<std::function<void()>> EventQueue::take_wakers_if_room() {
    std::vector<std::function<void()>> out;
    if (has_room()) out.swap(wakers_);
    return out;
}

// Checking and storing under one lock means that room made in between cannot be missed.
void EventQueue::when_room(std::function<void()> wake) {
    {
        std::lock_guard lk(mu_);
        if (!has_room()) {
            wakers_.push_back(std::move(wake));
            return;
        }
    }
    wake();
}

// Bytes queued before this are already in held_, so the queue may be full from the first moment.
void EventQueue::attach() {
    std::lock_guard lk(mu_);
    attached_ = true;
}

void EventQueue::end_sending() {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lk(mu_);
        sending_ended_ = true;
        wake = take_wakers_if_room();
    }
    wake_senders(wake);
    signal_->notify();
}

// held_ is left alone: taken events count against the bound until release(). Clearing woken_ even
// when nothing was queued lets the next event wake the pump again.
bool EventQueue::take_all(std::deque<SessionEvent>& out, std::size_t wake_bytes) {
    std::lock_guard lk(mu_);
    wake_bytes_ = wake_bytes;
    woken_ = false;
    if (items_.empty()) return false;
    out.swap(items_);
    taken_ += out.size();
    queued_bytes_ = 0;
    return true;
}

void EventQueue::interrupt(bool flood) {
    {
        std::lock_guard lk(mu_);
        interrupt_at_ = pushed_;
        flood_ = flood_ || flood;
        interrupted_.store(true);
    }
    signal_->notify();
}

std::optional<EventQueue::Interrupt> EventQueue::take_interrupt(std::deque<SessionEvent>& taken) {
    // The atomic flag spares the lock in the usual case, as this is asked before each event.
    if (!interrupted_.load()) return std::nullopt;
    std::lock_guard lk(mu_);
    interrupted_.store(false);
    std::uint64_t at = interrupt_at_.value_or(pushed_);
    interrupt_at_.reset();
    bool flood = std::exchange(flood_, false);
    taken_ += items_.size();
    for (SessionEvent& ev : items_) taken.push_back(std::move(ev));
    items_.clear();
    queued_bytes_ = 0;
    wake_bytes_ = 0;
    woken_ = false;
    // The events after the interrupt are the last taken_ - at of those taken, all still in `taken`.
    auto after = static_cast<std::size_t>(taken_ - at);
    return Interrupt{taken.size() > after ? taken.size() - after : 0, flood};
}

void EventQueue::release(std::size_t bytes) {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lk(mu_);
        bool was_full = !has_room();
        // close_receiver() zeroes held_, so a release that follows it must not wrap below zero.
        // Senders are woken only when this call crosses from full to room.
        held_ -= std::min(bytes, held_);
        if (!was_full || !has_room()) return;
        wake = take_wakers_if_room();
    }
    wake_senders(wake);
}

// The count of senders starts at 0, so an empty queue that has no sender yet also reads as ended.
bool EventQueue::ended() {
    std::lock_guard lk(mu_);
    return (senders_ == 0 || sending_ended_) && items_.empty();
}

std::size_t EventQueue::size() {
    std::lock_guard lk(mu_);
    return items_.size();
}

std::size_t EventQueue::held() {
    std::lock_guard lk(mu_);
    return held_;
}

// What was queued is dropped. Blocked senders wake because has_room() is now true, and their retry
// returns Gone.
void EventQueue::close_receiver() {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lk(mu_);
        receiver_gone_ = true;
        items_.clear();
        held_ = 0;
        queued_bytes_ = 0;
        wake = take_wakers_if_room();
    }
    wake_senders(wake);
}

void EventQueue::add_sender() {
    std::lock_guard lk(mu_);
    ++senders_;
}

void EventQueue::drop_sender() {
    bool last;
    {
        std::lock_guard lk(mu_);
        // The last sender wakes the pump, which would otherwise wait on without seeing ended().
        last = --senders_ == 0;
    }
    if (last) signal_->notify();
}

void EventSender::when_room(std::function<void()> wake) const {
    if (q_) q_->when_room(std::move(wake));
    else wake();
}

namespace {
// Completes on the awaiting coroutine's own executor once the queue has room.
auto async_wait_room(const EventSender& sender) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&sender](auto handler) {
            // std::function needs a copyable callable and the handler can only be moved, so it is
            // shared. The waker runs on the thread that made room, hence the post to the
            // coroutine's own executor.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            sender.when_room([h] {
                auto ex = asio::get_associated_executor(*h);
                asio::post(ex, [h] { std::move (*h)(); });
            });
        },
        asio::use_awaitable);
}
}  // namespace

// The sender must outlive the coroutine, which uses it again after every wait.
asio::awaitable<bool> EventSender::send_async(SessionEvent ev) const {
    for (;;) {
        switch (try_send(ev)) {
            case SendResult::Sent: co_return true;
            case SendResult::Gone: co_return false;
            case SendResult::Full: break;
        }
        co_await async_wait_room(*this);
    }
}

static ConnectionState end_of(const event::Closed& c) { return c.clean ? ConnectionState::ClosedClean : ConnectionState::Closed; }

asio::awaitable<void> end_session(ConnectionStateCell& state, const EventSender& events, event::Closed closed) {
    // Losing the move means that another caller has reported the end, so nothing is sent here.
    if (!state.advance(end_of(closed))) co_return;
    SessionEvent end = std::move(closed);
    co_await events.send_async(std::move(end));
}

void end_session_blocking(ConnectionStateCell& state, const EventSender& events, event::Closed closed) {
    if (state.advance(end_of(closed))) events.send(std::move(closed));
}

}  // namespace vrlq
