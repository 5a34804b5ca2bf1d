#include "ssh/forward.h"

#include "ssh/algorithms.h"
#include "ssh/socks5.h"

#include <libssh/server.h>  // ssh_set_message_callback and the channel-open accessors

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

extern char** environ;

namespace vrlq::ssh {

namespace {

// Copy buffers: what one read from either side takes at most.
constexpr std::size_t kForwardChunk = 8192;
constexpr std::size_t kX11Chunk = 32768;

std::string errno_text(int e) { return std::strerror(e); }

// The address of a socket peer without its port, and the port.
std::pair<std::string, std::uint16_t> peer_of(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return {text, ntohs(v6.sin6_port)};
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return {text, ntohs(v4.sin_port)};
}

// A bound address as the notices show it: dotted IPv4, or IPv6 in brackets, then the port.
std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
    auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

// The SOCKS reply for a channel the server would not open: libssh's text carries the SSH reason
// code in parentheses ("... error (2) Connection refused").
Socks5Reply socks_reply_for(const std::string& error) {
    if (error.find("(2)") == std::string::npos) return Socks5Reply::GeneralFailure;
    return error.find("refused") != std::string::npos ? Socks5Reply::ConnectionRefused : Socks5Reply::HostUnreachable;
}

// A connected non-blocking Unix socket, or the error text.
std::variant<int, std::string> connect_unix(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return std::string("the socket path is too long");
    std::memcpy(a.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno_text(errno);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::string e = errno_text(errno);
        ::close(fd);
        return e;
    }
    return fd;
}

// A TCP connection to host:port, each resolved address in turn: the non-blocking descriptor, or
// the last error text.
asio::awaitable<std::variant<int, std::string>> connect_out(asio::any_io_executor ex, std::string host, std::uint16_t port) {
    asio::ip::tcp::resolver resolver(ex);
    std::error_code ec;
    auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec.message();
    for (const auto& r : results) {
        asio::ip::tcp::socket sock(ex);
        co_await sock.async_connect(r.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            sock.non_blocking(true, ec);
            co_return sock.release();
        }
    }
    co_return ec.message();
}

}  // namespace

// ---- the channel user -------------------------------------------------------------------------

class Forwarding final : public ChannelUser, public std::enable_shared_from_this<Forwarding> {
public:
    Forwarding(Connection& c, asio::any_io_executor runtime, EventSender events)
        : c_(c), owner_(c.owner), runtime_(std::move(runtime)), events_(std::move(events)) {}

    // Owner thread.
    void attach() {
        ssh_set_message_callback(c_.session(), &Forwarding::on_message, this);
        c_.add_user(shared_from_this());
    }
    void listen(int fd, std::optional<ForwardSpec> local) {
        if (ended_) return (void)::close(fd);
        auto l = std::make_unique<Listener>(Listener{fd, std::move(local)});
        Listener* raw = l.get();
        listeners_.push_back(std::move(l));
        owner_->watch(fd, POLLIN, [this, raw](short) { accept_all(*raw); });
    }
    void set_remote_forwards(std::vector<ForwardSpec> specs) { remote_ = std::move(specs); }
    void set_x11(X11Target target, std::vector<std::uint8_t> fake_cookie, X11Auth real) {
        x11_ = std::move(target);
        fake_cookie_ = std::move(fake_cookie);
        real_auth_ = std::move(real);
    }
    void set_agent(std::string socket_path) { agent_socket_ = std::move(socket_path); }
    // Owner thread, blocking mode: one tcpip-forward request with its answer; the error text.
    std::optional<std::string> request_remote(const ForwardSpec& s) {
        int bound = 0;
        if (ssh_channel_listen_forward(c_.session(), s.bind_address.c_str(), s.listen_port, &bound) == SSH_OK)
            return std::nullopt;
        return libssh_error(c_.session());
    }
    void notice(std::vector<std::uint8_t> bytes) {
        notices_.push_back(event::Output{std::move(bytes)});
        flush_notices();
    }

    void serve() override {
        for (auto it = pumps_.begin(); it != pumps_.end() && !ended_;) {
            step(*it->second);
            it = it->second->done ? close_pump(it) : std::next(it);
        }
    }

    bool reads_connection() const override {
        for (const auto& [id, p] : pumps_)
            if (p->ch && (p->phase == Phase::Opening ||
                          (p->phase == Phase::Running && p->to_socket.empty() && !p->channel_eof)))
                return true;
        return false;
    }

    void connection_ended() override {
        if (ended_) return;
        ended_ = true;
        if (c_.session()) ssh_set_message_callback(c_.session(), nullptr, nullptr);
        for (auto& l : listeners_) close_listener(*l);
        listeners_.clear();
        while (!pumps_.empty()) close_pump(pumps_.begin());
    }

private:
    struct Listener {
        int fd = -1;
        std::optional<ForwardSpec> local;  // none: the SOCKS5 listener
    };
    enum class Kind { Local, Socks, Remote, X11, Agent };
    enum class Phase { Handshake, Opening, Connecting, Running, Failing };
    struct Pump {
        std::uint64_t id = 0;
        Kind kind = Kind::Local;
        Phase phase = Phase::Opening;
        int fd = -1;
        short watched = 0;
        ssh_channel ch = nullptr;
        std::string host;  // the far end, for notices and the channel open
        std::uint16_t port = 0;
        std::string origin;
        std::uint16_t origin_port = 0;
        std::vector<std::uint8_t> to_channel, to_socket;
        bool socket_eof = false, eof_sent = false, channel_eof = false, socket_shut = false, done = false;
        std::optional<Socks5Handshake> socks;
        bool x11_checked = true;
        std::vector<std::uint8_t> x11_setup;
    };
    using Pumps = std::map<std::uint64_t, std::unique_ptr<Pump>>;

    static int on_message(ssh_session, ssh_message msg, void* self) {
        return static_cast<Forwarding*>(self)->channel_offered(msg) ? 0 : 1;
    }

    // A channel the server opens: taken (true) or left to libssh to refuse.
    bool channel_offered(ssh_message msg) {
        if (ended_ || ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN) return false;
        auto text = [](const char* p) { return std::string(p ? p : ""); };
        Kind kind;
        std::string host;
        std::uint16_t port = 0;
        switch (ssh_message_subtype(msg)) {
            case SSH_CHANNEL_FORWARDED_TCPIP: {
                auto bound_port = ssh_message_channel_request_open_destination_port(msg);
                const ForwardSpec* spec = nullptr;
                for (const auto& s : remote_)
                    if (s.listen_port == bound_port) {
                        spec = &s;
                        break;
                    }
                if (!spec) {
                    notice(notice_bytes(NoticeColour::Yellow,
                                        "[forward] refused an unexpected channel for " +
                                            text(ssh_message_channel_request_open_destination(msg)) + ":" +
                                            std::to_string(bound_port)));
                    return false;
                }
                kind = Kind::Remote;
                host = spec->host;
                port = spec->host_port;
                break;
            }
            case SSH_CHANNEL_X11:
                if (!x11_) return false;
                kind = Kind::X11;
                break;
            case SSH_CHANNEL_AUTH_AGENT:
                if (agent_socket_.empty()) return false;
                kind = Kind::Agent;
                break;
            default: return false;
        }
        ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
        if (!ch) return true;  // the connection is failing; nothing to join
        auto p = new_pump(kind, -1);
        p->ch = ch;
        p->phase = Phase::Connecting;
        p->host = host;
        p->port = port;
        p->origin = text(ssh_message_channel_request_open_originator(msg));
        p->origin_port = static_cast<std::uint16_t>(ssh_message_channel_request_open_originator_port(msg));
        if (kind == Kind::X11) p->x11_checked = false;
        if (kind == Kind::Remote || (kind == Kind::X11 && x11_->unix_socket.empty()))
            connect_tcp(p->id, kind == Kind::Remote ? host : x11_->host, kind == Kind::Remote ? port : x11_->port);
        c_.wake();  // a local socket is connected when the connection is next served
        return true;
    }

    Pump* new_pump(Kind kind, int fd) {
        auto p = std::make_unique<Pump>();
        p->id = ++last_id_;
        p->kind = kind;
        p->fd = fd;
        Pump* raw = p.get();
        pumps_.emplace(raw->id, std::move(p));
        return raw;
    }

    Pumps::iterator close_pump(Pumps::iterator it) {
        Pump& p = *it->second;
        if (p.fd >= 0) {
            if (p.watched) owner_->unwatch(p.fd);
            ::close(p.fd);
        }
        if (p.ch) ssh_channel_free(p.ch);  // closes it first
        return pumps_.erase(it);
    }

    void close_listener(Listener& l) {
        if (l.fd < 0) return;
        owner_->unwatch(l.fd);
        ::close(l.fd);
        l.fd = -1;
    }

    void accept_all(Listener& l) {
        for (;;) {
            sockaddr_storage a{};
            socklen_t len = sizeof a;
            int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) close_listener(l);  // the listener ends
                break;
            }
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            Pump* p = new_pump(l.local ? Kind::Local : Kind::Socks, fd);
            std::tie(p->origin, p->origin_port) = peer_of(a);
            if (l.local) {
                p->host = l.local->host;
                p->port = l.local->host_port;
                p->phase = Phase::Opening;
            } else {
                p->socks.emplace();
                p->phase = Phase::Handshake;
            }
            step(*p);
        }
        after_socket_work();
    }

    // Work a socket made possible, done outside the connection's own serving: finish what it
    // started and let the connection send what was queued.
    void after_socket_work() {
        for (auto it = pumps_.begin(); it != pumps_.end();) it = it->second->done ? close_pump(it) : std::next(it);
        if (!ended_) c_.wake();
    }

    // ---- one forwarded connection ----

    void step(Pump& p) {
        if (p.done) return;
        switch (p.phase) {
            case Phase::Handshake: socks_handshake(p); break;
            case Phase::Opening: open_channel(p); break;
            case Phase::Connecting:
                if (p.fd < 0 && (p.kind == Kind::Agent || (p.kind == Kind::X11 && !x11_->unix_socket.empty())))
                    connect_local(p);
                break;
            case Phase::Running: break;
            case Phase::Failing:
                flush_socket(p);
                p.done = p.to_socket.empty();
                break;
        }
        if (p.phase == Phase::Running && !p.done) copy(p);
        rewatch(p);
    }

    // Ends the pump once `reply` (after what is still queued) has gone to the client.
    void fail(Pump& p, const std::vector<std::uint8_t>& reply) {
        p.to_socket.insert(p.to_socket.end(), reply.begin(), reply.end());
        p.phase = Phase::Failing;
        flush_socket(p);
        if (p.to_socket.empty()) p.done = true;
    }

    void socks_handshake(Pump& p) {
        std::uint8_t buf[512];
        for (;;) {
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                notice(notice_bytes(NoticeColour::Yellow,
                                    "[socks] " + (n == 0 ? std::string("the client ended the connection before its request")
                                                         : errno_text(errno))));
                return fail(p, socks5_reply(Socks5Reply::GeneralFailure));
            }
            auto s = p.socks->feed({buf, static_cast<std::size_t>(n)});
            p.to_socket.insert(p.to_socket.end(), s.reply.begin(), s.reply.end());
            if (s.failure) {
                notice(notice_bytes(NoticeColour::Yellow, "[socks] " + *s.failure));
                return fail(p, socks5_reply(Socks5Reply::GeneralFailure));
            }
            flush_socket(p);
            if (s.destination) {
                p.host = s.destination->host;
                p.port = s.destination->port;
                p.to_channel = std::move(p.socks->leftover());
                p.phase = Phase::Opening;
                return open_channel(p);
            }
        }
    }

    void open_channel(Pump& p) {
        if (!p.ch) p.ch = ssh_channel_new(c_.session());
        int rc = p.ch ? ssh_channel_open_forward(p.ch, p.host.c_str(), p.port, p.origin.c_str(), p.origin_port)
                      : SSH_ERROR;
        if (rc == SSH_AGAIN) return;
        if (rc == SSH_OK) {
            // Success goes to a SOCKS client only now that the destination is reached.
            if (p.kind == Kind::Socks) p.to_socket = socks5_reply(Socks5Reply::Succeeded);
            p.phase = Phase::Running;
            return;
        }
        std::string error = libssh_error(c_.session());
        if (p.ch) ssh_channel_free(p.ch);
        p.ch = nullptr;
        tell_failure(p, error);
        fail(p, p.kind == Kind::Socks ? socks5_reply(socks_reply_for(error)) : std::vector<std::uint8_t>{});
    }

    void connect_local(Pump& p) {
        const std::string& path = p.kind == Kind::Agent ? agent_socket_ : x11_->unix_socket;
        attach_socket(p, connect_unix(path));
    }

    // Resolves and connects on the runtime; the socket comes back to this thread.
    void connect_tcp(std::uint64_t id, std::string host, std::uint16_t port) {
        std::weak_ptr<Forwarding> weak = weak_from_this();
        std::weak_ptr<OwnerThread> owner = owner_;
        auto deliver = [weak, owner, id](std::exception_ptr, std::variant<int, std::string> outcome) {
            auto give_back = [weak, id, outcome] {
                auto f = weak.lock();
                if (f && !f->ended_) {
                    if (auto it = f->pumps_.find(id); it != f->pumps_.end()) {
                        f->attach_socket(*it->second, outcome);
                        f->rewatch(*it->second);
                        f->after_socket_work();
                        return;
                    }
                }
                if (auto* fd = std::get_if<int>(&outcome)) ::close(*fd);
            };
            if (auto t = owner.lock()) t->async_run(std::move(give_back), asio::detached);
            else if (auto* fd = std::get_if<int>(&outcome)) ::close(*fd);
        };
        asio::co_spawn(runtime_, connect_out(runtime_, std::move(host), port), std::move(deliver));
    }

    void attach_socket(Pump& p, const std::variant<int, std::string>& outcome) {
        if (auto* fd = std::get_if<int>(&outcome)) {
            p.fd = *fd;
            p.phase = Phase::Running;
            if (p.kind == Kind::X11) {
                int on = 1;
                ::setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            }
            return copy(p);
        }
        const std::string& error = std::get<std::string>(outcome);
        switch (p.kind) {
            case Kind::Remote:
                notice(notice_bytes(NoticeColour::Red,
                                    "[forward] remote -> " + p.host + ":" + std::to_string(p.port) + ": " + error));
                break;
            case Kind::X11: {
                auto lines = notice_bytes(NoticeColour::Red, "[x11] no X server at " + x11_->where() + ": " + error);
                auto hint = notice_bytes(NoticeColour::Grey,
                                         "[x11] start the local X server for " + x11_->display_name +
                                             ", or clear the X11 setting");
                lines.insert(lines.end(), hint.begin(), hint.end());
                notice(std::move(lines));
                break;
            }
            default:
                notice(notice_bytes(NoticeColour::Yellow, "[agent] the local agent at " + agent_socket_ +
                                                              " could not be reached: " + error));
        }
        p.done = true;
    }

    // Both directions, each on its own: an end of stream on one side goes on as EOF to the other,
    // and the other direction keeps flowing until it ends too.
    void copy(Pump& p) {
        std::span<std::uint8_t> buf(scratch_.data(), p.kind == Kind::X11 ? kX11Chunk : kForwardChunk);
        for (bool moved = true; moved && !p.done;) {
            moved = false;
            // socket -> channel
            if (!p.socket_eof && p.to_channel.empty()) {
                ssize_t n = ::read(p.fd, buf.data(), buf.size());
                if (n > 0) {
                    p.to_channel.assign(buf.begin(), buf.begin() + n);
                    moved = true;
                } else if (n == 0) {
                    p.socket_eof = moved = true;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    return broken(p, errno_text(errno));
                }
            }
            if (!p.to_channel.empty()) {
                std::size_t n = std::min<std::size_t>(p.to_channel.size(), ssh_channel_window_size(p.ch));
                if (n > 0) {
                    int w = ssh_channel_write(p.ch, p.to_channel.data(), static_cast<std::uint32_t>(n));
                    if (w < 0) return broken(p, libssh_error(c_.session()));
                    p.to_channel.erase(p.to_channel.begin(), p.to_channel.begin() + w);
                    moved = moved || w > 0;
                }
            }
            if (p.socket_eof && p.to_channel.empty() && !p.eof_sent) {
                ssh_channel_send_eof(p.ch);
                p.eof_sent = true;
            }
            // channel -> socket
            if (!p.channel_eof && p.to_socket.empty()) {
                int n = ssh_channel_read_nonblocking(p.ch, buf.data(), static_cast<std::uint32_t>(buf.size()), 0);
                if (n > 0) {
                    moved = true;
                    if (!take_from_channel(p, {buf.data(), static_cast<std::size_t>(n)})) return;
                } else if (n == SSH_EOF || (n == 0 && (ssh_channel_is_eof(p.ch) || ssh_channel_is_closed(p.ch)))) {
                    p.channel_eof = moved = true;
                } else if (n < 0) {
                    return broken(p, libssh_error(c_.session()));
                }
            }
            flush_socket(p);
            if (p.done) return;
            if (p.channel_eof && p.to_socket.empty() && !p.socket_shut) {
                ::shutdown(p.fd, SHUT_WR);
                p.socket_shut = true;
            }
            if (p.socket_shut && (p.eof_sent || ssh_channel_is_closed(p.ch))) p.done = true;
        }
    }

    // A forwarded connection that failed while copying ends.
    void broken(Pump& p, const std::string& error) {
        p.done = true;
        tell_failure(p, error);
    }
    // A local or SOCKS client's failure is told, with the destination it was for.
    void tell_failure(const Pump& p, const std::string& error) {
        if (p.kind == Kind::Local || p.kind == Kind::Socks)
            notice(notice_bytes(NoticeColour::Yellow, std::string(p.kind == Kind::Socks ? "[socks] " : "[forward] ") +
                                                          p.host + ":" + std::to_string(p.port) + " \u2014 " + error));
    }

    // Bytes from the channel on their way to the socket; an X11 client's first bytes are its
    // setup, which must carry this session's cookie. False when the connection was refused.
    bool take_from_channel(Pump& p, std::span<const std::uint8_t> bytes) {
        if (p.x11_checked) {
            p.to_socket.assign(bytes.begin(), bytes.end());
            return true;
        }
        p.x11_setup.insert(p.x11_setup.end(), bytes.begin(), bytes.end());
        auto check = check_x11_setup(p.x11_setup, fake_cookie_, real_auth_);
        if (check.result == X11SetupCheck::Result::NeedMore) return true;
        if (check.result == X11SetupCheck::Result::Refused) {
            notice(notice_bytes(NoticeColour::Yellow, "[x11] refused an X11 connection from " + p.origin +
                                                          " that did not carry this session's cookie"));
            p.done = true;
            return false;
        }
        p.to_socket = std::move(check.setup);
        p.to_socket.insert(p.to_socket.end(), p.x11_setup.begin() + static_cast<std::ptrdiff_t>(check.consumed),
                           p.x11_setup.end());
        std::fill(p.x11_setup.begin(), p.x11_setup.end(), std::uint8_t{0});
        p.x11_setup.clear();
        p.x11_checked = true;
        return true;
    }

    void flush_socket(Pump& p) {
        while (!p.to_socket.empty()) {
            ssize_t w = ::send(p.fd, p.to_socket.data(), p.to_socket.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (w < 0) {
                p.to_socket.clear();
                p.done = true;
                if (p.phase == Phase::Running) tell_failure(p, errno_text(errno));
                return;
            }
            p.to_socket.erase(p.to_socket.begin(), p.to_socket.begin() + w);
        }
    }

    // Watches the socket for what the pump waits on now.
    void rewatch(Pump& p) {
        if (p.fd < 0 || p.done) return;
        short want = 0;
        if (p.phase == Phase::Handshake || (p.phase == Phase::Running && !p.socket_eof && p.to_channel.empty()))
            want |= POLLIN;
        if (!p.to_socket.empty()) want |= POLLOUT;
        if (want == p.watched) return;
        p.watched = want;
        if (!want) return owner_->unwatch(p.fd);
        std::uint64_t id = p.id;
        owner_->watch(p.fd, want, [this, id](short) {
            auto it = pumps_.find(id);
            if (it == pumps_.end()) return;
            step(*it->second);
            after_socket_work();
        });
    }

    // Notices keep their order; when the session has no room they wait for it on this thread.
    void flush_notices() {
        while (!notices_.empty()) {
            auto r = events_.try_send(notices_.front());
            if (r == SendResult::Full) {
                if (waiting_for_room_) return;
                waiting_for_room_ = true;
                std::weak_ptr<Forwarding> weak = weak_from_this();
                std::weak_ptr<OwnerThread> owner = owner_;
                events_.when_room([weak, owner] {
                    auto resume = [weak] {
                        if (auto f = weak.lock()) {
                            f->waiting_for_room_ = false;
                            f->flush_notices();
                        }
                    };
                    if (auto t = owner.lock()) t->async_run(std::move(resume), asio::detached);
                });
                return;
            }
            notices_.pop_front();  // sent, or the session is gone
        }
    }

    Connection& c_;
    std::shared_ptr<OwnerThread> owner_;
    asio::any_io_executor runtime_;
    EventSender events_;
    bool ended_ = false;
    std::vector<std::unique_ptr<Listener>> listeners_;
    Pumps pumps_;
    std::uint64_t last_id_ = 0;
    std::vector<ForwardSpec> remote_;
    std::optional<X11Target> x11_;
    std::vector<std::uint8_t> fake_cookie_;
    X11Auth real_auth_;
    std::string agent_socket_;
    std::deque<SessionEvent> notices_;
    bool waiting_for_room_ = false;
    // One read buffer for every connection: they are all served on this one thread.
    std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(std::max(kForwardChunk, kX11Chunk));
};

// ---- starting the forwards --------------------------------------------------------------------

namespace {

void post_notice(const EventSender& events, NoticeColour colour, const std::string& text) {
    SessionEvent ev = event::Output{notice_bytes(colour, text)};
    (void)events.try_send(ev);
}

// A listening socket on "bind:port", handed over as a non-blocking descriptor, with the address
// it got; or the listen failure.
asio::awaitable<std::variant<std::pair<int, asio::ip::tcp::endpoint>, ForwardListenFailed>> bind_listener(
    asio::any_io_executor ex, const std::string& bind, std::uint16_t port) {
    ForwardListenFailed failed{bind + ":" + std::to_string(port), {}};
    asio::ip::tcp::resolver resolver(ex);
    std::error_code ec;
    auto results = co_await resolver.async_resolve(bind, std::to_string(port), asio::ip::tcp::resolver::passive,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        failed.error = ec.message();
        co_return failed;
    }
    failed.error = "could not resolve to any address";
    for (const auto& r : results) {
        asio::ip::tcp::acceptor acceptor(ex);
        acceptor.open(r.endpoint().protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(r.endpoint(), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) acceptor.non_blocking(true, ec);
        if (ec) {
            failed.error = ec.message();
            continue;
        }
        auto at = acceptor.local_endpoint(ec);
        co_return std::pair{acceptor.release(), at};
    }
    co_return failed;
}

// `xauth list <display>` on the blocking pool: the local display's real authorisation.
X11Auth local_x_authorisation(const std::string& display) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string list = "list";
    std::string name = display;
    char prog[] = "xauth";
    char* argv[] = {prog, list.data(), name.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "xauth", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (rc == 0) {
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
            if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        ::waitpid(pid, nullptr, 0);
    }
    ::close(out[0]);
    auto auth = parse_xauth_list(text);
    std::fill(text.begin(), text.end(), '\0');
    return auth;
}

}  // namespace

ForwardStarter::ForwardStarter(Runtime& rt, Connection& c, EventSender events)
    : rt_(rt), c_(c), events_(events), f_(std::make_shared<Forwarding>(c, rt.executor(), std::move(events))) {}

asio::awaitable<void> ForwardStarter::attach() {
    auto job = [f = f_.get()] { f->attach(); };
    co_await c_.owner->run(std::move(job));
}

asio::awaitable<void> ForwardStarter::request_remote_forwards(const ForwardSettings& s) {
    auto parsed = parse_forward_specs(s.remote_forwards, "127.0.0.1", kRemotePortReason);
    for (const auto& bad : parsed.invalid) post_notice(events_, NoticeColour::Red, "[forward] " + fmt_forward_error(bad));
    auto setup = [f = f_.get(), specs = parsed.valid] { f->set_remote_forwards(specs); };
    co_await c_.owner->run(std::move(setup));
    for (const auto& spec : parsed.valid) {
        auto request = [f = f_.get(), spec] { return f->request_remote(spec); };
        auto error = co_await c_.owner->run(std::move(request));
        std::string listen = spec.bind_address + ":" + std::to_string(spec.listen_port);
        if (error)
            post_notice(events_, NoticeColour::Red, "[forward] the server refused remote " + listen + ": " + *error);
        else
            post_notice(events_, NoticeColour::Grey, "[forward] remote " + listen + " -> " + spec.host + ":" +
                                                         std::to_string(spec.host_port));
    }
}

asio::awaitable<void> ForwardStarter::start_local_forwards(const ForwardSettings& s) {
    auto parsed = parse_forward_specs(s.local_forwards, s.forwards_accept_remote ? "0.0.0.0" : "127.0.0.1",
                                      kLocalPortReason);
    for (const auto& bad : parsed.invalid) post_notice(events_, NoticeColour::Red, "[forward] " + fmt_forward_error(bad));
    auto listen = [this](int fd, std::optional<ForwardSpec> local) -> asio::awaitable<void> {
        auto job = [f = f_.get(), fd, local] { f->listen(fd, local); };
        co_await c_.owner->run(std::move(job));
    };
    for (const auto& spec : parsed.valid) {
        auto bound = co_await bind_listener(rt_.executor(), spec.bind_address, spec.listen_port);
        if (auto* failed = std::get_if<ForwardListenFailed>(&bound)) {
            post_notice(events_, NoticeColour::Red, "[forward] " + fmt_forward_error(*failed));
            continue;
        }
        auto [fd, at] = std::get<0>(bound);
        post_notice(events_, NoticeColour::Grey, "[forward] " + endpoint_text(at) + " -> " + spec.host + ":" +
                                                     std::to_string(spec.host_port));
        co_await listen(fd, spec);
    }
    if (s.dynamic_forward_port == 0) co_return;
    auto bound = co_await bind_listener(rt_.executor(), s.forwards_accept_remote ? "0.0.0.0" : "127.0.0.1",
                                        s.dynamic_forward_port);
    if (auto* failed = std::get_if<ForwardListenFailed>(&bound)) {
        post_notice(events_, NoticeColour::Red, "[socks] " + fmt_forward_error(*failed));
        co_return;
    }
    auto [fd, at] = std::get<0>(bound);
    post_notice(events_, NoticeColour::Grey, "[socks] listening on " + endpoint_text(at));
    co_await listen(fd, std::nullopt);
}

asio::awaitable<std::optional<ForwardStarter::X11Request>> ForwardStarter::prepare_x11(const std::string& display) {
    std::string text = display;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        const char* env = std::getenv("DISPLAY");
        text = env && *env ? env : "";
    }
    x11_ = parse_x11_display(text);
    if (!x11_) {
        post_notice(events_, NoticeColour::Yellow, bad_display_notice(text));
        co_return std::nullopt;
    }
    std::vector<std::uint8_t> cookie(kX11CookieBytes);
    if (::getrandom(cookie.data(), cookie.size(), 0) != static_cast<ssize_t>(cookie.size())) {
        post_notice(events_, NoticeColour::Red, "[x11] no random cookie could be made \u2014 X11 forwarding is off");
        co_return std::nullopt;
    }
    auto lookup = [name = x11_->display_name] { return local_x_authorisation(name); };
    X11Auth real = co_await run_blocking(rt_, std::move(lookup));
    X11Request request{std::string(kX11AuthProtocol), cookie_hex(cookie), x11_->screen};
    auto job = [f = f_.get(), target = *x11_, cookie, real] { f->set_x11(target, cookie, real); };
    co_await c_.owner->run(std::move(job));
    co_return request;
}

void ForwardStarter::x11_requested(const std::optional<std::string>& error) {
    if (!x11_) return;
    if (error)
        f_->notice(notice_bytes(NoticeColour::Red, "[x11] the server refused forwarding: " + *error));
    else
        f_->notice(notice_bytes(NoticeColour::Grey, "[x11] forwarding to " + x11_->where()));
}

asio::awaitable<void> ForwardStarter::enable_agent() {
    const char* sock = std::getenv("SSH_AUTH_SOCK");
    if (!sock || !*sock) co_return;
    auto job = [f = f_.get(), path = std::string(sock)] { f->set_agent(path); };
    co_await c_.owner->run(std::move(job));
}

}  // namespace vrlq::ssh
