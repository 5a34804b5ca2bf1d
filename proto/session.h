#pragma once
// What every transport of a terminal session shares: the backend interface the session commands
// drive, the error sentences that reach the page, the connection state, the events a transport
// reports and the queue that carries them to the session's output pump.
//
// The contract a transport follows (see proto/transport.h for how one is opened):
//  - it reports through an EventSender: Connecting, …, Opened, any Output, then at most one Closed;
//  - its state is a ConnectionStateCell; the one Closed is sent by whoever moved the cell to an end
//    (end_session does both; a backend's close() is close_backend);
//  - it never blocks a shared thread to hand over output: try_send, and when the session is full,
//    stop reading and resume from when_room() (or send_async on the runtime). Only a thread that
//    serves one session alone (a local shell's or a serial port's reader) may use the blocking send.
#include "core/error.h"
#include "core/runtime.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

namespace vrlq {

// A failed open or backend operation. The sentence is what the page sees.
class SessionError : public Error {
public:
    enum class Kind { Connect, Auth, HostKey, Channel, Closed, Io };
    SessionError(Kind kind, const std::string& text) : Error(sentence(kind, text)), kind_(kind), text_(text) {}
    static SessionError connect(const std::string& t) { return {Kind::Connect, t}; }
    static SessionError channel(const std::string& t) { return {Kind::Channel, t}; }
    static SessionError closed() { return {Kind::Closed, {}}; }
    static SessionError io(int err);
    Kind kind() const { return kind_; }
    // The text without the sentence's lead ("connection failed: " and the like).
    const std::string& text() const { return text_; }

private:
    static std::string sentence(Kind kind, const std::string& text);
    Kind kind_;
    std::string text_;
};

// The one list of protocols: X(enumerator, the word a saved host and an open call use, the port a
// new host of it starts at — 1 where the protocol has no port). The page's host dialog follows it.
#define VRLQ_PROTOCOLS(X) \
    X(Ssh, "ssh", 22) X(Telnet, "telnet", 23) X(Raw, "raw", 23) X(Serial, "serial", 1) X(Local, "local", 1)

enum class Protocol : std::uint8_t {
#define VRLQ_PROTOCOL_ENUMERATOR(name, word, port) name,
    VRLQ_PROTOCOLS(VRLQ_PROTOCOL_ENUMERATOR)
#undef VRLQ_PROTOCOL_ENUMERATOR
};
// Exact, case-sensitive words; anything else is SSH.
Protocol protocol_from_word(std::string_view word);
std::string_view protocol_word(Protocol p);

// The reason a connection that failed under a session ended, for its last line: a reset names the
// server, a time-out (keepalives or data never acknowledged) says the far end stopped answering.
std::string connection_lost_reason(const std::error_code& ec);

// Where a connection is, as the page is told: (new →) connecting → authenticating → open → closed
// or closed_clean. Steps may be skipped; a move never goes back, and the two ends are final.
// `New` is only the start of a cell: nothing has been reported yet.
enum class ConnectionState : std::uint8_t { New, Connecting, Authenticating, Open, Closed, ClosedClean };
// "connecting", "authenticating", "open", "closed", "closed_clean" ("" for New, never sent).
std::string_view state_word(ConnectionState s);
inline bool is_end(ConnectionState s) { return s == ConnectionState::Closed || s == ConnectionState::ClosedClean; }

// One connection's state, shared between threads. The only place a state changes.
class ConnectionStateCell {
public:
    explicit ConnectionStateCell(ConnectionState s = ConnectionState::New) : s_(s) {}
    ConnectionState load() const { return s_.load(); }
    bool ended() const { return is_end(load()); }
    // Moves to `next` when that is forward and answers true; a move back, to the same state or
    // away from an end is refused (false, nothing changes). Exactly one caller wins a move to an end.
    bool advance(ConnectionState next);

private:
    std::atomic<ConnectionState> s_;
};

// One open session, shared between the registry and whichever command uses it at the moment.
class SessionBackend {
public:
    virtual ~SessionBackend() = default;
    virtual asio::awaitable<void> write(std::vector<std::uint8_t> data) = 0;
    virtual asio::awaitable<void> resize(std::uint16_t cols, std::uint16_t rows) = 0;
    virtual asio::awaitable<void> close() = 0;
    // Never waits.
    virtual ConnectionState state() = 0;
};

// One host-key question, as the page shows it.
struct HostKeyPrompt {
    std::string host;
    std::uint16_t port = 0;
    std::string algorithm;
    std::string fingerprint_sha256;
    bool changed = false;
};

namespace event {
struct Connecting {};
struct Authenticating {};
struct Output { std::vector<std::uint8_t> bytes; };
struct Banner { std::string text; };
struct HostKey { HostKeyPrompt prompt; };
struct Opened { std::uint16_t cols = 0, rows = 0; };
struct Crypto { std::string kex, cipher, mac, host_key; };
struct Latency { std::uint64_t micros = 0; };
struct Closed { std::string reason; std::optional<std::uint32_t> exit_status; bool clean = false; };
}  // namespace event

using SessionEvent = std::variant<event::Connecting, event::Authenticating, event::Output, event::Banner,
                                  event::HostKey, event::Opened, event::Crypto, event::Latency, event::Closed>;

// Wakes one waiting coroutine (the output pump) from any thread. A signal given while nobody
// waits is kept until the next wait, so none is lost; spurious wake-ups are possible.
class PumpSignal : public std::enable_shared_from_this<PumpSignal> {
public:
    using Clock = std::chrono::steady_clock;
    explicit PumpSignal(asio::any_io_executor ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}
    asio::strand<asio::any_io_executor>& strand() { return strand_; }
    void notify();
    // Must run on strand(). Returns on a signal or when the deadline passes.
    asio::awaitable<void> wait_until(Clock::time_point deadline);

private:
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    std::atomic<bool> pending_{false};
};

// What a session may hold between its transport and the page, beyond the bytes sent to the page
// and not yet acknowledged: the events queued and those the pump took and has not handled yet
// (its batch is bounded by itself). At this mark producers wait. Kept small: after Ctrl+C all of it
// is drawn before the prompt, and the pump's batches and the page's window keep the pipe full.
inline constexpr std::size_t kSessionHeldBytes = 256 << 10;
// What an event costs besides its output buffer, so that a flood of small events is bounded too.
inline constexpr std::size_t kEventOverheadBytes = sizeof(SessionEvent);
// The memory an event holds: its output buffer as allocated, and the overhead.
std::size_t held_bytes_of(const SessionEvent& ev);

enum class SendResult { Sent, Full, Gone };

// The queue between a transport and its pump, bounded in bytes: an event is taken while the
// session holds less than kSessionHeldBytes (so one event may go past the mark), and it stays
// counted until the pump has handled it (released it). Until the opener attaches it (once the
// open succeeded), any amount is taken, so a transport that reports a lot while it connects cannot
// stall its own open. The queue ends for the receiver once every sender is gone, or once the
// opener ended the sending of an open that failed and what was queued before has been taken.
class EventQueue {
public:
    explicit EventQueue(std::shared_ptr<PumpSignal> signal) : signal_(std::move(signal)) {}

    // Producer side (through EventSender). On Sent the event was moved from, otherwise untouched.
    SendResult try_send(SessionEvent& ev);
    bool send_blocking(SessionEvent ev);
    // Calls `wake` once, from whichever thread makes room (at once when there is room already or
    // the receiver is gone). It must not block.
    void when_room(std::function<void()> wake);

    // Receiver side (the pump).
    void attach();  // from now on the bound holds
    // The open failed: later sends are refused (Gone), and the queue ends once what it holds is
    // taken, whatever senders the failed transport still keeps. Wakes the pump.
    void end_sending();
    // Moves every queued event into `out` (which must be empty); false when there was none. Until
    // the next take, output wakes the pump only once the queue holds `wake_bytes` (a pump with a
    // batch waiting to go on its tick needs no wake for less); any other event wakes it at once.
    bool take_all(std::deque<SessionEvent>& out, std::size_t wake_bytes = 0);
    // The pump has handled an event of held_bytes_of() `bytes`: room for producers.
    void release(std::size_t bytes);
    // The user interrupted the session (Ctrl+C), before it is written to the transport: what was
    // queued or taken until now is older than the interrupt, what comes later is not; `flood`: the
    // page was behind then, and the older output is to be dropped. Wakes the pump.
    void interrupt(bool flood);
    struct Interrupt {
        std::size_t older = 0;  // of the events taken, how many at the front are older than it
        bool flood = false;     // of any interrupt since the last take
    };
    // After an interrupt: moves every queued event to the end of `taken` (the events the pump took
    // and has not handled, in order) and says how many at its front are older than the
    // interrupt; nothing when no interrupt came since the last call. Called before each event is
    // handled, so that no event newer than an interrupt is handled before it is seen.
    std::optional<Interrupt> take_interrupt(std::deque<SessionEvent>& taken);
    bool ended();  // every sender gone and nothing left
    void close_receiver();
    std::size_t size();
    std::size_t held();

    // Sending ends are counted: the queue ends when the last EventSender is dropped.
    void add_sender();
    void drop_sender();

private:
    bool has_room() const { return receiver_gone_ || sending_ended_ || !attached_ || held_ < kSessionHeldBytes; }
    std::vector<std::function<void()>> take_wakers_if_room();
    // Outside the lock: wakes the senders blocked for room and runs the wakers taken for it.
    void wake_senders(const std::vector<std::function<void()>>& wakers);

    std::shared_ptr<PumpSignal> signal_;
    std::mutex mu_;
    std::condition_variable room_;
    std::deque<SessionEvent> items_;
    std::vector<std::function<void()>> wakers_;
    std::size_t held_ = 0;
    std::size_t queued_bytes_ = 0;  // of the events in items_
    std::size_t wake_bytes_ = 0;
    std::uint64_t pushed_ = 0, taken_ = 0;  // events, in all
    std::optional<std::uint64_t> interrupt_at_;  // pushed_ then
    bool flood_ = false;
    std::atomic<bool> interrupted_{false};
    bool woken_ = false;  // since the last take
    bool attached_ = false;
    bool receiver_gone_ = false;
    bool sending_ended_ = false;
    int senders_ = 0;
};

// A sending end; copies count as separate senders.
class EventSender {
public:
    EventSender() = default;
    explicit EventSender(std::shared_ptr<EventQueue> q) : q_(std::move(q)) { if (q_) q_->add_sender(); }
    EventSender(const EventSender& o) : EventSender(o.q_) {}
    EventSender(EventSender&& o) noexcept : q_(std::move(o.q_)) {}
    EventSender& operator=(EventSender o) noexcept { std::swap(q_, o.q_); return *this; }
    ~EventSender() { if (q_) q_->drop_sender(); }

    // Never waits. On Full, stop producing and resume from when_room().
    SendResult try_send(SessionEvent& ev) const { return q_ ? q_->try_send(ev) : SendResult::Gone; }
    void when_room(std::function<void()> wake) const;
    // Waits on the runtime, holding no thread, while the session is full; false once the pump is
    // gone. Pass a named event (`co_await s.send_async(std::move(ev))`): GCC 12 destroys a
    // temporary written inside a co_await expression twice.
    asio::awaitable<bool> send_async(SessionEvent ev) const;
    // Blocks the calling thread while the session is full; false once the pump is gone. Only for
    // a thread that serves this one session.
    bool send(SessionEvent ev) const { return q_ && q_->send_blocking(std::move(ev)); }
    void reset() { EventSender().q_.swap(q_); }

private:
    std::shared_ptr<EventQueue> q_;
};

// The end of a session, reported once: moves `state` to the end `closed` names and, when this call
// made the move, sends `closed`. The blocking form only on a thread that serves this one session.
asio::awaitable<void> end_session(ConnectionStateCell& state, const EventSender& events, event::Closed closed);
void end_session_blocking(ConnectionStateCell& state, const EventSender& events, event::Closed closed);

// A backend's close(): the state moves to closed_clean first, so that the end its transport then
// sees reports nothing; `release(ended_here)` (returning nothing or an awaitable) lets go of the
// transport; last, when this close ended the session, the one Closed ("closed") is sent.
template <class Release>
asio::awaitable<void> close_backend(ConnectionStateCell& state, const EventSender& events, Release release) {
    const bool ended_here = state.advance(ConnectionState::ClosedClean);
    if constexpr (std::is_void_v<std::invoke_result_t<Release&, bool>>)
        release(ended_here);
    else
        co_await release(ended_here);
    if (!ended_here) co_return;
    // Named, not a temporary: GCC 12 destroys a temporary inside a co_await expression twice.
    SessionEvent end = event::Closed{"closed", std::nullopt, true};
    co_await events.send_async(std::move(end));
}

}  // namespace vrlq
