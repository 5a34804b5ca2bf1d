#include "app/session/output_pump.h"

#include "app/session/session_events.h"
#include "core/diagnostic.h"
#include "proto/notice.h"
#include "proto/sequence_scanner.h"

#include <deque>

namespace vrlq {

namespace {

using Clock = std::chrono::steady_clock;

// A server's pre-login banner (text already made inert, line breaks kept) as lines of the
// terminal: every line break a CR LF, the last line ended too.
std::vector<std::uint8_t> banner_lines(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') continue;  // inert text keeps a CR only before an LF
        if (text[i] == '\n') out.push_back('\r');
        out.push_back(static_cast<std::uint8_t>(text[i]));
    }
    if (!out.empty() && out.back() != '\n') out.insert(out.end(), {'\r', '\n'});
    return out;
}

// An event stays counted by the queue until it has been handled, so the session's byte bound
// covers the events the pump took as well as the queue; the batch is bounded by itself (it leaves
// once it holds kBatchBytes).
class Pump {
public:
    Pump(Host& host, std::string id, Protocol protocol, std::shared_ptr<SessionFlow> flow,
         std::shared_ptr<EventQueue> queue, ByteChannel channel, std::optional<SessionLog> log, ConnectionState told)
        : host_(host), id_(std::move(id)), protocol_(protocol), flow_(std::move(flow)), queue_(std::move(queue)),
          channel_(channel), log_(std::move(log)), shown_(told) {}

    // Counted batches add to the bytes the page has to acknowledge; the last one does not.
    void send_batch(bool counted) {
        flush_at_.reset();
        if (batch_.empty()) return;
        send(batch_, counted);
        batch_.clear();  // keeps its room: a flood's batches fill the same buffer
    }

    // Gives back the batch's room once output has stopped (a batch buffer for every session that
    // ever streamed would add up).
    void release_batch_room() {
        if (batch_.empty()) std::vector<std::uint8_t>().swap(batch_);
    }
    bool holds_batch_room() const { return batch_.capacity() > 0; }

    // False once the pump must end. `more_queued`: other events wait behind this one.
    bool handle(SessionEvent ev, bool more_queued) {
        more_queued_ = more_queued;
        std::size_t held = held_bytes_of(ev);
        bool more = std::visit([this](auto& e) { return on(e); }, ev);
        ev = event::Connecting{};  // frees the output buffer before the room is given back
        queue_->release(held);
        return more;
    }

    // Ctrl+C while the page is behind: as a terminal's driver flushes its output on an interrupt,
    // the output held here that is older than the interrupt (the batch and the output among the
    // first `older` of `events`) is dropped from the first boundary after what was sent
    // (proto/sequence_scanner.h) to the first boundary after the interrupt: output after that is
    // kept. The session log still gets every byte.
    void drop_held_output(std::deque<SessionEvent>& events, std::size_t older) {
        // Logged whole; what ends an earlier drop's open sequence goes first, as in on(Output).
        for (std::size_t i = 0; i < older; ++i)
            if (auto* output = std::get_if<event::Output>(&events[i])) {
                if (log_) log_write(output->bytes);
                if (skip_) skip(output->bytes);
            }
        SequenceScanner scan = sent_;
        std::size_t keep = scan.feed_to_boundary(batch_);
        bool cut = scan.at_boundary();
        if (cut) {
            scan.feed(std::span(batch_).subspan(keep));
            batch_.resize(keep);
        }
        std::deque<SessionEvent> kept;
        for (std::size_t i = 0; i < events.size(); ++i) {
            auto* output = std::get_if<event::Output>(&events[i]);
            if (!output || i >= older) {
                kept.push_back(std::move(events[i]));
                continue;
            }
            std::size_t held = held_bytes_of(events[i]);
            std::span<const std::uint8_t> bytes = output->bytes;
            if (!cut) {
                std::size_t n = scan.feed_to_boundary(bytes);
                batch_.insert(batch_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
                bytes = bytes.subspan(n);
                cut = scan.at_boundary();
            }
            scan.feed(bytes);
            events[i] = event::Connecting{};
            queue_->release(held);
        }
        events.swap(kept);
        if (batch_.empty()) flush_at_.reset();
        else if (!flush_at_) flush_at_ = Clock::now();
        // Output after the interrupt is dropped only up to where the dropped part's last sequence ends
        // (SequenceScanner::rest_of_open).
        if (cut && !scan.at_boundary()) skip_ = scan;
    }

    std::optional<Clock::time_point> flush_at() const { return flush_at_; }
    // Output the pump need not be woken for: what a waiting batch still has room for.
    std::size_t room_in_batch() const { return batch_.empty() || batch_.size() >= batch_bytes_ ? 0 : batch_bytes_ - batch_.size(); }
    // The size at which a batch goes at once, from the next output on (a batch already past it goes
    // with that output or on its tick).
    void set_batch_bytes(std::size_t bytes) { batch_bytes_ = bytes; }

private:
    void send(std::span<const std::uint8_t> bytes, bool counted) {
        sent_.feed(bytes);
        if (counted) flow_->in_flight.fetch_add(bytes.size());
        try {
            channel_.send(bytes);
        } catch (...) {
        }
    }

    bool on(event::Connecting&) { return state(ConnectionState::Connecting); }
    bool on(event::Authenticating&) { return state(ConnectionState::Authenticating); }
    bool on(event::Output& o) {
        if (log_) log_write(o.bytes);
        if (skip_) {
            skip(o.bytes);
            if (o.bytes.empty()) return true;
        }
        // Lone output to a page that has drawn everything (the echo of a key) goes at once: the
        // tick would only delay it. While output streams, some is in flight or queued behind it,
        // and batches gather as before.
        bool lone = !more_queued_ && flow_->in_flight.load() == 0;
        if (batch_.empty() && (o.bytes.size() >= batch_bytes_ || lone)) {
            send(o.bytes, true);
            return true;
        }
        if (batch_.empty()) {
            flush_at_ = Clock::now() + kFlushTick;
            batch_.reserve(kBatchBytes);  // only while output comes: an idle session holds none
        }
        batch_.insert(batch_.end(), o.bytes.begin(), o.bytes.end());
        if (batch_.size() >= batch_bytes_) send_batch(true);
        return true;
    }
    // Takes the rest of a sequence a drop left open off the front of `bytes`.
    void skip(std::vector<std::uint8_t>& bytes) {
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(skip_->rest_of_open(bytes)));
        if (skip_->at_boundary()) skip_.reset();
    }
    // One log write per output chunk, as it arrives. A log that can no longer be written is
    // closed and said so once; the session goes on.
    void log_write(std::span<const std::uint8_t> bytes) {
        if (std::optional<std::string> failure = log_->write(bytes)) {
            log_.reset();
            print_diagnostic(*failure);
            emit_session_note(host_, id_, *failure);
        }
    }
    // Shown in the tab (and logged) like the server's other output, before the login ends.
    bool on(event::Banner& b) {
        event::Output lines{banner_lines(b.text)};
        return on(lines);
    }
    bool on(event::HostKey& h) {
        emit_host_key(host_, id_, h.prompt);
        return true;
    }
    bool on(event::Opened&) { return state(ConnectionState::Open); }
    bool on(event::Crypto& c) {
        emit_session_crypto(host_, id_, c);
        return true;
    }
    bool on(event::Latency& l) {
        emit_session_latency(host_, id_, l.micros);
        return true;
    }
    // The end: the state first, then the last batch. An end that was not the session's own (a
    // reset, a lost link, a server gone silent) says why in one red line; a clean one says nothing.
    bool on(event::Closed& c) {
        state(c.clean ? ConnectionState::ClosedClean : ConnectionState::Closed);
        if (!c.clean && !c.reason.empty()) {
            auto line = notice_bytes(NoticeColour::Red, "[" + std::string(protocol_word(protocol_)) + "] " + c.reason);
            batch_.insert(batch_.end(), line.begin(), line.end());
        }
        send_batch(false);
        return false;
    }
    // A state the page has already passed is not shown again.
    bool state(ConnectionState s) {
        if (shown_.advance(s)) emit_session_state(host_, id_, s);
        return true;
    }

    Host& host_;
    std::string id_;
    Protocol protocol_;  // names the transport in the line that ends the session
    std::shared_ptr<SessionFlow> flow_;
    std::shared_ptr<EventQueue> queue_;
    ByteChannel channel_;
    std::optional<SessionLog> log_;
    std::vector<std::uint8_t> batch_;
    std::size_t batch_bytes_ = kSmallestBatchBytes;
    std::optional<Clock::time_point> flush_at_;
    bool more_queued_ = false;
    SequenceScanner sent_;               // at the end of what went to the page
    std::optional<SequenceScanner> skip_;  // after a drop that ended inside a sequence
    ConnectionStateCell shown_;  // what the page was told
};

}  // namespace

asio::awaitable<void> pump_session_output(Host& host, std::string id, Protocol protocol,
                                          std::shared_ptr<SessionFlow> flow, std::shared_ptr<EventQueue> queue,
                                          std::optional<SessionLog> log, ByteChannel channel, ConnectionState told) {
    PumpSignal& signal = *flow->wake;
    Pump pump(host, id, protocol, flow, queue, channel, std::move(log), told);
    std::deque<SessionEvent> taken;  // events taken from the queue and not handled yet
    AckWindow window;
    // Ctrl+C: the output older than the key is dropped after a flood, and either way the page
    // learns where it ends (it holds what arrives after the key until then, and drops it too after
    // a flood).
    auto interrupted = [&] {
        auto interrupt = queue->take_interrupt(taken);
        if (!interrupt) return;
        if (interrupt->flood) pump.drop_held_output(taken, interrupt->older);
        emit_session_interrupted(host, id, interrupt->flood);
    };
    for (;;) {
        std::uint64_t in_flight = flow->in_flight.load();
        window.observe(Clock::now(), in_flight, flow->acknowledged.load());
        flow->window.store(window.bytes());
        interrupted();
        if (!flow->released.load() && in_flight >= window.bytes()) {
            // Held back: read nothing until the page acknowledges, but notice a transport that ended.
            if (taken.empty() && queue->ended()) {
                pump.send_batch(false);
                break;
            }
            co_await signal.wait_until(Clock::now() + kFlushTick);
            continue;
        }
        pump.set_batch_bytes(window.batch_bytes());
        // Output that came while the batch waited for its tick did not wake the pump: it goes
        // with the batch.
        bool got = !taken.empty() || queue->take_all(taken, pump.room_in_batch());
        if (auto at = pump.flush_at(); !got && at && Clock::now() >= *at) {
            pump.send_batch(true);
            continue;
        }
        if (got) interrupted();  // an event newer than an interrupt is never handled before it is seen
        if (got && !taken.empty()) {
            SessionEvent ev = std::move(taken.front());
            taken.pop_front();
            if (!pump.handle(std::move(ev), !taken.empty())) break;
            continue;
        }
        if (queue->ended()) {
            pump.send_batch(false);
            break;
        }
        // Idle with nothing pending costs no timer at all. The page has drawn everything: the flood,
        // if there was one, is over.
        if (!pump.flush_at() && flow->in_flight.load() == 0 && pump.holds_batch_room()) {
            pump.release_batch_room();
        }
        co_await signal.wait_until(pump.flush_at().value_or(Clock::time_point::max()));
    }
    queue->close_receiver();
}

std::shared_ptr<PumpEnded> start_pump(App& app, std::string id, Protocol protocol, std::shared_ptr<SessionFlow> flow,
                                      std::shared_ptr<EventQueue> queue, std::optional<SessionLog> log,
                                      ByteChannel channel) {
    auto strand = flow->wake->strand();
    auto ended = std::make_shared<PumpEnded>(strand, 1);
    asio::co_spawn(strand,
                   pump_session_output(app.host(), std::move(id), protocol, std::move(flow), std::move(queue),
                                       std::move(log), channel, ConnectionState::Connecting),
                   [ended](std::exception_ptr) { ended->try_send(asio::error_code{}, true); });
    return ended;
}

}  // namespace vrlq
