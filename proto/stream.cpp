#include "proto/stream.h"

#include "core/async_mutex.h"
#include "core/proxy.h"
#include "proto/telnet.h"

#include <poll.h>

#include <mutex>

// GCC 12 reports asio's own coroutine-frame allocator pair as mismatched once it inlines it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vrlq {

namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kReadChunk = 16384;

// The socket and what shares it. Every socket operation runs on `strand`, so the reader, writes
// and the close never touch the socket at the same time.
struct StreamConnection {
    StreamConnection(tcp::socket s, asio::any_io_executor ex, std::optional<telnet::Negotiation> t)
        : strand(asio::make_strand(ex)), socket(std::move(s)), grace(strand), telnet(std::move(t)) {}

    asio::strand<asio::any_io_executor> strand;
    tcp::socket socket;
    asio::steady_timer grace;
    AsyncMutex writer;  // one whole buffer per turn; turns are taken in order
    std::mutex telnet_lock;
    std::optional<telnet::Negotiation> telnet;  // Telnet mode only
    ConnectionStateCell state;

    // Runs on the strand: closes the socket, which ends a read or write in progress.
    void release_socket() {
        asio::error_code ignored;
        grace.cancel();
        socket.close(ignored);
    }
};

asio::awaitable<void> write_on_strand(std::shared_ptr<StreamConnection> c, Bytes data) {
    co_await asio::async_write(c->socket, asio::buffer(data), asio::use_awaitable);
}

// Writes the whole buffer in the writer turn given, waiting on the runtime while the socket is full.
asio::awaitable<void> write_in_turn(std::shared_ptr<StreamConnection> c, AsyncMutex::Ticket turn, Bytes data) {
    auto held = co_await turn.acquire();
    auto strand = c->strand;
    co_await asio::co_spawn(strand, write_on_strand(std::move(c), std::move(data)), asio::use_awaitable);
}

// Runs on the strand once a close has begun: the far end gets a moment to close its side (the
// reader then ends and closes the socket); after that the socket is closed anyway, which also ends
// a write that the far end never reads. Our sending side is shut down after the writes queued
// before the close.
asio::awaitable<void> finish_close(std::shared_ptr<StreamConnection> c, AsyncMutex::Ticket after_writes) {
    c->grace.expires_after(kStreamCloseGrace);
    c->grace.async_wait([c](const asio::error_code& ec) {
        if (!ec) c->release_socket();
    });
    auto turn = co_await after_writes.acquire();
    asio::error_code ignored;  // a socket that is no longer connected needs no shutdown
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Sends the data pieces as output, in order; false once the pump is gone.
asio::awaitable<bool> deliver(const EventSender& events, std::vector<telnet::Piece>& pieces) {
    for (auto& p : pieces) {
        if (p.kind != telnet::Piece::Kind::Data) continue;
        SessionEvent out = event::Output{std::move(p.bytes)};
        if (!co_await events.send_async(std::move(out))) co_return false;
    }
    co_return true;
}

// Whether urgent data the socket has announced is still ahead of what was read: a read stops
// at the urgent mark, so a chunk read while it is ahead lies wholly before the mark.
bool urgent_mark_ahead(tcp::socket& socket) {
    pollfd p{socket.native_handle(), POLLPRI, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLPRI);
}

// The one reader of the socket. Output waits on the runtime while the session is full, so the
// socket is simply not read meanwhile.
asio::awaitable<void> read_stream(std::shared_ptr<StreamConnection> c, EventSender events) {
    Bytes buf(kReadChunk);
    std::string reason;
    bool clean = false;
    for (;;) {
        asio::error_code ec;
        std::size_t n = co_await c->socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
            reason = "the far end closed the connection";
            clean = true;
            break;
        }
        if (ec) {
            reason = connection_lost_reason(ec);
            break;
        }
        std::span<const std::uint8_t> chunk(buf.data(), n);
        std::vector<telnet::Piece> pieces;
        Bytes replies;
        AsyncMutex::Ticket turn;
        if (c->telnet) {
            std::lock_guard lk(c->telnet_lock);
            pieces = c->telnet->receive(chunk, urgent_mark_ahead(c->socket));
            for (auto& p : pieces)
                if (p.kind == telnet::Piece::Kind::Reply) replies.insert(replies.end(), p.bytes.begin(), p.bytes.end());
            // The turn is taken under the lock, so replies and size reports leave in the order decided.
            if (!replies.empty()) turn = c->writer.enqueue();
        } else {
            pieces.push_back({telnet::Piece::Kind::Data, Bytes(chunk.begin(), chunk.end())});
        }
        if (!replies.empty()) {
            try {
                co_await write_in_turn(c, std::move(turn), std::move(replies));
            } catch (const std::system_error&) {
                // An answer that cannot be written is dropped; reading goes on.
            }
        }
        if (!co_await deliver(events, pieces)) {
            reason = "session dropped";
            break;
        }
    }
    c->release_socket();
    event::Closed end{reason, std::nullopt, clean};
    co_await end_session(c->state, events, std::move(end));
}

class StreamSession final : public SessionBackend {
public:
    StreamSession(std::shared_ptr<StreamConnection> c, EventSender events)
        : c_(std::move(c)), events_(std::move(events)) {}
    // A session that goes away lets go of its socket at once.
    ~StreamSession() override {
        asio::post(c_->strand, [c = c_] { c->release_socket(); });
    }

    asio::awaitable<void> write(Bytes data) override {
        if (c_->state.ended()) throw SessionError::closed();
        if (c_->telnet) data = telnet::escape(data);
        try {
            co_await write_in_turn(c_, c_->writer.enqueue(), std::move(data));
        } catch (const std::system_error& e) {
            if (c_->state.ended()) throw SessionError::closed();
            throw SessionError::channel(e.code().message());
        }
    }

    asio::awaitable<void> resize(std::uint16_t cols, std::uint16_t rows) override {
        if (!c_->telnet || c_->state.ended()) co_return;  // a raw stream, or an ended one, has no size to tell
        std::optional<Bytes> report;
        AsyncMutex::Ticket turn;
        {
            std::lock_guard lk(c_->telnet_lock);
            report = c_->telnet->resize(cols, rows);
            if (report) turn = c_->writer.enqueue();
        }
        if (!report) co_return;
        try {
            co_await write_in_turn(c_, std::move(turn), std::move(*report));
        } catch (const std::system_error& e) {
            throw SessionError::channel(e.code().message());
        }
    }

    // Ends the session at once; the socket is let go as finish_close says.
    asio::awaitable<void> close() override {
        co_await close_backend(c_->state, events_, [this](bool ended_here) {
            if (ended_here) asio::co_spawn(c_->strand, finish_close(c_, c_->writer.enqueue()), asio::detached);
        });
    }

    ConnectionState state() override { return c_->state.load(); }

private:
    std::shared_ptr<StreamConnection> c_;
    EventSender events_;
};

// Directly or through the proxy, within the connect time-out (a host that drops packets, or a
// proxy that accepts and never answers, ends the open); a failure names the target.
asio::awaitable<tcp::socket> connect_stream(const LaunchSpec& l, const ResolvedProfile& s, SecretSource* credentials) {
    try {
        const ProxyConfig proxy = proxy_config(s);
        if (proxy.applies_to(l.host)) co_return co_await reach_through_proxy(l, s, credentials);
        co_return co_await connect_directly(l, s);
    } catch (const ProxyError& e) {
        throw unreachable_target(l, e.what());
    }
}

}  // namespace

asio::awaitable<std::shared_ptr<SessionBackend>> open_stream_session(TransportOpen& open) {
    const LaunchSpec& l = open.launch;
    const ResolvedProfile& s = open.settings;
    EventSender events = open.events;
    SessionEvent connecting = event::Connecting{};
    events.try_send(connecting);  // the pump has not started: the queue takes it at once

    tcp::socket socket = co_await connect_stream(l, s, open.credentials.get());
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(s.tcp_nodelay), ignored);
    // Urgent data stays in the stream. A Telnet server sends its Synch (IAC DM) with urgent data;
    // read out of line, the urgent byte left the stream: without its IAC the DM showed as a stray
    // 0xF2, without its DM the IAC took the next byte. Raw bytes pass whole.
    socket.set_option(asio::socket_base::out_of_band_inline(true), ignored);
    set_tcp_keepalive(socket, s.tcp_keepalives);

    std::optional<telnet::Negotiation> negotiation;
    if (l.protocol == Protocol::Telnet) negotiation.emplace(s.term_type, l.cols, l.rows);
    auto c = std::make_shared<StreamConnection>(std::move(socket), open.runtime.executor(), std::move(negotiation));
    if (c->telnet) {
        try {
            co_await write_in_turn(c, c->writer.enqueue(), telnet::opening_offer());
        } catch (const std::system_error& e) {
            throw SessionError::connect(e.code().message());
        }
    }
    c->state.advance(ConnectionState::Open);
    SessionEvent opened = event::Opened{l.cols, l.rows};
    events.try_send(opened);
    asio::co_spawn(c->strand, read_stream(c, events), asio::detached);
    co_return std::make_shared<StreamSession>(c, std::move(events));
}

}  // namespace vrlq
