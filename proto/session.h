#pragma once
// What every transport of a terminal session shares: the backend interface the session commands
// drive, the error sentences that reach the page, the events a transport reports and the bounded
// queue that carries them to the session's output pump.
#include "core/error.h"
#include "core/runtime.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vrlq {

// A failed open or backend operation. The sentence is what the page sees.
class SessionError : public Error {
public:
    enum class Kind { Connect, Auth, HostKey, Channel, Closed, Io };
    SessionError(Kind kind, const std::string& text) : Error(sentence(kind, text)), kind_(kind) {}
    static SessionError connect(const std::string& t) { return {Kind::Connect, t}; }
    static SessionError channel(const std::string& t) { return {Kind::Channel, t}; }
    static SessionError closed() { return {Kind::Closed, {}}; }
    static SessionError io(int err);
    Kind kind() const { return kind_; }

private:
    static std::string sentence(Kind kind, const std::string& text);
    Kind kind_;
};

enum class Protocol : std::uint8_t { Ssh = 0, Telnet = 1, Raw = 2, Serial = 3, Local = 4 };
// Exact, case-sensitive words; anything else is SSH.
Protocol protocol_from_word(std::string_view word);

inline constexpr std::uint8_t kStateOpen = 3;
inline constexpr std::uint8_t kStateEnded = 4;

// One open session, shared between the registry and whichever command uses it at the moment.
class SessionBackend {
public:
    virtual ~SessionBackend() = default;
    virtual asio::awaitable<void> write(std::vector<std::uint8_t> data) = 0;
    virtual asio::awaitable<void> resize(std::uint16_t cols, std::uint16_t rows) = 0;
    virtual asio::awaitable<void> close() = 0;
    // 3 while open, 4 once ended; never waits.
    virtual std::uint8_t state() = 0;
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

inline constexpr std::size_t kEventQueueCapacity = 512;

// The bounded queue between a transport and its pump. Senders block (reader threads) while it is
// full; until the pump attaches it takes any number of events, so a transport that reports a lot
// while it connects cannot stall its own open. It ends for the receiver once every sender is gone.
class EventQueue {
public:
    explicit EventQueue(std::shared_ptr<PumpSignal> signal) : signal_(std::move(signal)) {}

    // Blocks while full; false once the receiver is gone.
    bool send_blocking(SessionEvent ev);
    // Receiver side (the pump).
    void attach();  // from now on the capacity holds
    // Moves every queued event into `out` (which must be empty); false when there was none.
    bool take_all(std::deque<SessionEvent>& out);
    bool ended();  // every sender gone and nothing left
    void close_receiver();
    std::size_t size();

    // Sending ends are counted: the queue ends when the last EventSender is dropped.
    void add_sender();
    void drop_sender();

private:
    std::shared_ptr<PumpSignal> signal_;
    std::mutex mu_;
    std::condition_variable not_full_;
    std::deque<SessionEvent> items_;
    bool attached_ = false;
    bool receiver_gone_ = false;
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
    bool send(SessionEvent ev) const { return q_ && q_->send_blocking(std::move(ev)); }
    void reset() { EventSender().q_.swap(q_); }

private:
    std::shared_ptr<EventQueue> q_;
};

}  // namespace vrlq
