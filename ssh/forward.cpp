#include "ssh/forward.h"

#include "core/socket.h"
#include "core/spawn.h"
#include "proto/transport.h"
#include "ssh/algorithms.h"
#include "ssh/channel_bridge.h"
#include "ssh/forward/socks5.h"
#include "ssh/forward/x11_auth.h"

#include <libssh/server.h>  // ssh_set_message_callback and the channel-open accessors

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace vrlq::ssh {

namespace {

// What one read from either side takes at most: as much as one SSH packet carries.
constexpr std::size_t kForwardChunk = ChannelCopier::kMaxChunk;
constexpr std::size_t kX11Chunk = ChannelCopier::kMaxChunk;
// Connections one local or SOCKS listener carries at once: each holds a descriptor here and a
// channel, and idle clients past this would leave new sessions without descriptors.
constexpr std::size_t kMaxConnectionsPerListener = 256;
// How long a SOCKS client may take over its greeting and request. One that sends nothing is let go
// then, so that idle clients cannot hold a listener's places for long.
constexpr std::chrono::seconds kSocksRequestTime{10};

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
        ec = co_await connect_close_on_exec(sock, r.endpoint());
        if (!ec) {
            sock.non_blocking(true, ec);
            co_return sock.release();
        }
    }
    co_return ec.message();
}

}  // namespace

// ---- what every forwarded connection of one session shares -----------------------------------

// Owner thread only, except where said.
struct ForwardShared : std::enable_shared_from_this<ForwardShared> {
    ForwardShared(Connection& connection, asio::any_io_executor rt, EventSender ev)
        : c(connection), owner(connection.owner), runtime(std::move(rt)), events(std::move(ev)) {}

    Connection& c;  // valid until `ended`: the connection ends every user before it goes
    std::shared_ptr<OwnerThread> owner;
    asio::any_io_executor runtime;
    EventSender events;
    bool ended = false;
    std::vector<ForwardSpec> remote;
    std::optional<X11Target> x11;
    std::vector<std::uint8_t> fake_cookie;
    X11Auth real_auth;
    std::string agent_socket;
    // How long the server may take to open a forwarded client's channel: the connect time-out of the
    // session's settings; zero waits for as long as the server takes.
    std::chrono::seconds open_time{0};

    // Notices keep their order; when the session has no room they wait for it on this thread.
    void notice(std::vector<std::uint8_t> bytes) {
        notices_.push_back(event::Output{std::move(bytes)});
        flush_notices();
    }

private:
    void flush_notices() {
        while (!notices_.empty()) {
            if (events.try_send(notices_.front()) == SendResult::Full) {
                if (waiting_for_room_) return;
                waiting_for_room_ = true;
                std::weak_ptr<ForwardShared> weak = weak_from_this();
                std::weak_ptr<OwnerThread> thread = owner;
                events.when_room([weak, thread] {
                    auto resume = [weak] {
                        if (auto s = weak.lock()) {
                            s->waiting_for_room_ = false;
                            s->flush_notices();
                        }
                    };
                    if (auto t = thread.lock()) t->async_run(std::move(resume), asio::detached);
                });
                return;
            }
            notices_.pop_front();  // sent, or the session is gone
        }
    }

    std::deque<SessionEvent> notices_;
    bool waiting_for_room_ = false;
};

// ---- one forwarded connection -----------------------------------------------------------------

// A socket here joined to a channel of the connection, once both are there (a SOCKS handshake, the
// channel open or the connection out come first). The copying is a ChannelCopier's: each direction
// ends on its own. Here are what only forwards have: their notices, SOCKS and the X11 cookie check.
class ForwardedConnection final : public ChannelUser, public std::enable_shared_from_this<ForwardedConnection> {
public:
    enum class Kind { Local, Socks, Remote, X11, Agent };

    ForwardedConnection(std::shared_ptr<ForwardShared> shared, Kind kind) : s_(std::move(shared)), kind_(kind) {}

    // Owner thread: a client accepted by a local or SOCKS listener, counted in `held` until its
    // socket closes.
    void accepted(int fd, const sockaddr_storage& from, const std::string& host, std::uint16_t port,
                  std::shared_ptr<std::size_t> held) {
        ++*held;
        held_ = std::move(held);
        io_.fd = fd;
        std::tie(origin_, origin_port_) = peer_of(from);
        host_ = host;
        port_ = port;
        if (kind_ == Kind::Socks) socks_.emplace();
        phase_ = kind_ == Kind::Socks ? Phase::Handshake : Phase::Opening;
        if (phase_ == Phase::Handshake) give_up_unless_past(Phase::Handshake, kSocksRequestTime);
        else give_up_unless_past(Phase::Opening, s_->open_time);
    }
    // Owner thread: a channel the server opened; the socket here is connected next.
    void offered(ssh_channel ch, std::string origin, std::uint16_t origin_port, const std::string& host,
                 std::uint16_t port) {
        io_.channel = ch;
        origin_ = std::move(origin);
        origin_port_ = origin_port;
        host_ = host;
        port_ = port;
        phase_ = Phase::Connecting;
        x11_checked_ = kind_ != Kind::X11;
        bool tcp = kind_ == Kind::Remote || (kind_ == Kind::X11 && s_->x11->unix_socket.empty());
        if (tcp) connect_tcp(kind_ == Kind::Remote ? host : s_->x11->host, kind_ == Kind::Remote ? port : s_->x11->port);
    }

    void serve() override {
        step();
        finish_if_done();
    }
    void connection_ended() override {
        ended_ = true;
        release();
    }
    bool reads_connection() const override {
        return io_.channel && (phase_ == Phase::Opening || (phase_ == Phase::Running && io_.reads_connection()));
    }

private:
    enum class Phase { Handshake, Opening, Connecting, Running, Failing };

    void step() {
        if (done_ || ended_) return;
        switch (phase_) {
            case Phase::Handshake: socks_handshake(); break;
            case Phase::Opening: open_channel(); break;
            case Phase::Connecting:
                if (io_.fd < 0 && (kind_ == Kind::Agent || (kind_ == Kind::X11 && !s_->x11->unix_socket.empty())))
                    attach_socket(connect_unix(kind_ == Kind::Agent ? s_->agent_socket : s_->x11->unix_socket));
                break;
            case Phase::Running: break;
            case Phase::Failing:
                flush_socket();
                done_ = done_ || io_.to_socket.empty();
                break;
        }
        if (phase_ == Phase::Running && !done_) copy();
        rewatch();
    }

    // Leaves the connection once done. Called with a reference held by the caller, never from
    // inside libssh.
    void finish_if_done() {
        if (!done_ || ended_) return;
        release();
        ended_ = true;
        s_->c.remove_user(this);
    }

    // Work a socket made possible, outside the connection's own serving: finish, and let the
    // connection send what was queued.
    void after_socket_work() {
        auto self = shared_from_this();  // remove_user may drop the connection's reference
        finish_if_done();
        if (!s_->ended) s_->c.wake();
    }

    void release() {
        io_.release(*s_->owner);
        if (held_) --*std::exchange(held_, nullptr);
    }

    // Ends the connection once `reply` (after what is still queued) has gone to the client.
    void fail(const std::vector<std::uint8_t>& reply) {
        io_.to_socket.insert(io_.to_socket.end(), reply.begin(), reply.end());
        phase_ = Phase::Failing;
        flush_socket();
        done_ = done_ || io_.to_socket.empty();
    }

    void broken(const std::string& error) {
        done_ = true;
        tell_failure(error);
    }
    // A local or SOCKS client's failure is told, with the destination it was for.
    void tell_failure(const std::string& error) {
        if (kind_ == Kind::Local || kind_ == Kind::Socks)
            s_->notice(notice_bytes(NoticeColour::Yellow, std::string(kind_ == Kind::Socks ? "[socks] " : "[forward] ") +
                                                              host_ + ":" + std::to_string(port_) + " \u2014 " + error));
    }

    void socks_handshake() {
        std::uint8_t buf[512];
        for (;;) {
            ssize_t n = ::read(io_.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                s_->notice(notice_bytes(NoticeColour::Yellow,
                                        "[socks] " + (n == 0 ? std::string("the client ended the connection before its request")
                                                             : errno_text(errno))));
                return fail(socks5_reply(Socks5Reply::GeneralFailure));
            }
            auto step = socks_->feed({buf, static_cast<std::size_t>(n)});
            io_.to_socket.insert(io_.to_socket.end(), step.reply.begin(), step.reply.end());
            if (step.failure) {
                s_->notice(notice_bytes(NoticeColour::Yellow, "[socks] " + *step.failure));
                return fail(socks5_reply(Socks5Reply::GeneralFailure));
            }
            flush_socket();
            if (step.destination) {
                host_ = step.destination->host;
                port_ = step.destination->port;
                io_.to_channel = std::move(socks_->leftover());
                phase_ = Phase::Opening;
                give_up_unless_past(Phase::Opening, s_->open_time);
                return open_channel();
            }
        }
    }

    // Ends the connection if it is still in `phase` once `limit` has passed (none when zero): a
    // client that never finishes its SOCKS request, or a channel the server never opens, must not
    // hold its place in the listener for ever.
    void give_up_unless_past(Phase phase, std::chrono::seconds limit) {
        if (limit.count() == 0) return;
        auto timer = std::make_shared<asio::steady_timer>(s_->runtime, limit);
        std::weak_ptr<ForwardedConnection> weak = weak_from_this();
        std::weak_ptr<OwnerThread> owner = s_->owner;
        timer->async_wait([timer, weak, owner, phase, limit](const asio::error_code&) {
            auto check = [weak, phase, limit] {
                if (auto self = weak.lock()) self->waited_too_long(phase, limit);
            };
            if (auto t = owner.lock()) t->run_detached(std::move(check));
        });
    }

    // Owner thread.
    void waited_too_long(Phase phase, std::chrono::seconds limit) {
        if (done_ || ended_ || phase_ != phase) return;
        std::string within = " within " + std::to_string(limit.count()) + "s";
        if (phase == Phase::Handshake) {
            s_->notice(notice_bytes(NoticeColour::Yellow, "[socks] the client sent no request" + within));
            fail(socks5_reply(Socks5Reply::GeneralFailure));
        } else {
            // The channel still opening goes with the connection.
            tell_failure("the server did not open the channel" + within);
            fail(kind_ == Kind::Socks ? socks5_reply(Socks5Reply::GeneralFailure) : std::vector<std::uint8_t>{});
        }
        rewatch();
        after_socket_work();
    }

    void open_channel() {
        if (!io_.channel) io_.channel = ssh_channel_new(s_->c.session());
        int rc = io_.channel ? ssh_channel_open_forward(io_.channel, host_.c_str(), port_, origin_.c_str(), origin_port_) : SSH_ERROR;
        if (rc == SSH_AGAIN) return;
        if (rc == SSH_OK) {
            // Success goes to a SOCKS client only now that the destination is reached.
            if (kind_ == Kind::Socks) io_.to_socket = socks5_reply(Socks5Reply::Succeeded);
            phase_ = Phase::Running;
            return;
        }
        std::string error = libssh_error(s_->c.session());
        if (io_.channel) ssh_channel_free(io_.channel);
        io_.channel = nullptr;
        tell_failure(error);
        fail(kind_ == Kind::Socks ? socks5_reply(socks_reply_for(error)) : std::vector<std::uint8_t>{});
    }

    // Resolves and connects on the runtime; the socket comes back to the owner thread.
    void connect_tcp(std::string host, std::uint16_t port) {
        std::weak_ptr<ForwardedConnection> weak = weak_from_this();
        std::weak_ptr<OwnerThread> owner = s_->owner;
        auto deliver = [weak, owner](std::exception_ptr, std::variant<int, std::string> outcome) {
            auto give_back = [weak, outcome] {
                auto self = weak.lock();
                if (self && !self->ended_) {
                    self->attach_socket(outcome);
                    self->rewatch();
                    self->after_socket_work();
                } else if (auto* fd = std::get_if<int>(&outcome)) {
                    ::close(*fd);
                }
            };
            if (auto t = owner.lock()) t->async_run(std::move(give_back), asio::detached);
            else if (auto* fd = std::get_if<int>(&outcome)) ::close(*fd);
        };
        asio::co_spawn(s_->runtime, connect_out(s_->runtime, std::move(host), port), std::move(deliver));
    }

    void attach_socket(const std::variant<int, std::string>& outcome) {
        if (auto* fd = std::get_if<int>(&outcome)) {
            io_.fd = *fd;
            phase_ = Phase::Running;
            if (kind_ == Kind::X11) {
                int on = 1;
                ::setsockopt(io_.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            }
            return copy();
        }
        const std::string& error = std::get<std::string>(outcome);
        switch (kind_) {
            case Kind::Remote:
                s_->notice(notice_bytes(NoticeColour::Red,
                                        "[forward] remote -> " + host_ + ":" + std::to_string(port_) + ": " + error));
                break;
            case Kind::X11: {
                auto lines = notice_bytes(NoticeColour::Red, "[x11] no X server at " + s_->x11->where() + ": " + error);
                auto hint = notice_bytes(NoticeColour::Grey, "[x11] start the local X server for " +
                                                                 s_->x11->display_name + ", or clear the X11 setting");
                lines.insert(lines.end(), hint.begin(), hint.end());
                s_->notice(std::move(lines));
                break;
            }
            default:
                s_->notice(notice_bytes(NoticeColour::Yellow, "[agent] the local agent at " + s_->agent_socket +
                                                                  " could not be reached: " + error));
        }
        done_ = true;
    }

    void copy() {
        auto take = [this](std::span<const std::uint8_t> bytes) { return take_from_channel(bytes); };
        auto error = kind_ == Kind::X11 ? io_.copy(kX11Chunk, take) : io_.copy(kForwardChunk);
        if (error) return broken(*error);
        done_ = done_ || io_.finished();
    }

    // Bytes from the channel on their way to the socket; an X11 client's first bytes are its
    // setup, which must carry this session's cookie. False when the connection was refused.
    bool take_from_channel(std::span<const std::uint8_t> bytes) {
        if (x11_checked_) {
            io_.to_socket.assign(bytes.begin(), bytes.end());
            return true;
        }
        x11_setup_.insert(x11_setup_.end(), bytes.begin(), bytes.end());
        auto check = check_x11_setup(x11_setup_, s_->fake_cookie, s_->real_auth);
        if (check.result == X11SetupCheck::Result::NeedMore) return true;
        if (check.result == X11SetupCheck::Result::Refused) {
            s_->notice(notice_bytes(NoticeColour::Yellow, "[x11] refused an X11 connection from " + origin_ +
                                                              " that did not carry this session's cookie"));
            done_ = true;
            return false;
        }
        io_.to_socket = std::move(check.setup);
        io_.to_socket.insert(io_.to_socket.end(), x11_setup_.begin() + static_cast<std::ptrdiff_t>(check.consumed),
                             x11_setup_.end());
        std::fill(x11_setup_.begin(), x11_setup_.end(), std::uint8_t{0});
        x11_setup_.clear();
        x11_checked_ = true;
        return true;
    }

    // A reply before copying starts (a SOCKS answer or refusal); its failure is not told.
    void flush_socket() {
        if (io_.flush_socket()) done_ = true;
    }

    // Watches the socket for what the connection waits on now.
    void rewatch() {
        if (io_.fd < 0 || done_ || ended_) return;
        short want = io_.to_socket.empty() ? 0 : POLLOUT;
        if (phase_ == Phase::Handshake) want |= POLLIN;
        if (phase_ == Phase::Running) want |= io_.socket_events();
        std::weak_ptr<ForwardedConnection> weak = weak_from_this();
        io_.watch(*s_->owner, want, [weak] {
            if (auto self = weak.lock()) {
                self->step();
                self->after_socket_work();
            }
        });
    }

    std::shared_ptr<ForwardShared> s_;
    Kind kind_;
    Phase phase_ = Phase::Opening;
    ChannelCopier io_;
    std::string host_;  // the far end, for notices and the channel open
    std::uint16_t port_ = 0;
    std::string origin_;
    std::uint16_t origin_port_ = 0;
    bool done_ = false, ended_ = false;
    std::optional<Socks5Handshake> socks_;
    bool x11_checked_ = true;
    std::vector<std::uint8_t> x11_setup_;
    std::shared_ptr<std::size_t> held_;  // the listener's count of its open connections
};

// ---- listeners and the channels the server opens ----------------------------------------------

class Forwarding final : public ChannelUser, public std::enable_shared_from_this<Forwarding> {
public:
    Forwarding(Connection& c, asio::any_io_executor runtime, EventSender events)
        : s_(std::make_shared<ForwardShared>(c, std::move(runtime), std::move(events))) {}

    ForwardShared& shared() { return *s_; }

    // Owner thread.
    void attach() {
        ssh_set_message_callback(s_->c.session(), &Forwarding::on_message, this);
        s_->c.add_user(shared_from_this());
    }
    void listen(int fd, std::optional<ForwardSpec> local, std::string address) {
        if (s_->ended) return (void)::close(fd);
        auto l = std::make_unique<Listener>(Listener{fd, std::move(local), std::move(address)});
        Listener* raw = l.get();
        listeners_.push_back(std::move(l));
        s_->owner->watch(fd, POLLIN, [this, raw](short) { accept_all(*raw); });
    }
    // Owner thread, blocking mode: one tcpip-forward request with its answer; the error text.
    std::optional<std::string> request_remote(const ForwardSpec& spec) {
        int bound = 0;
        ssh_session session = s_->c.session();
        if (ssh_channel_listen_forward(session, spec.bind_address.c_str(), spec.listen_port, &bound) == SSH_OK)
            return std::nullopt;
        return libssh_error(session);
    }

    void serve() override {}
    void connection_ended() override {
        if (s_->ended) return;
        s_->ended = true;
        if (s_->c.session()) ssh_set_message_callback(s_->c.session(), nullptr, nullptr);
        for (auto& l : listeners_) close_listener(*l);
        listeners_.clear();
    }
    bool reads_connection() const override { return false; }

private:
    struct Listener {
        int fd = -1;
        std::optional<ForwardSpec> local;  // none: the SOCKS5 listener
        std::string address;               // where it listens, for notices
        std::shared_ptr<std::size_t> held = std::make_shared<std::size_t>(0);  // connections open now
        bool told_full = false;            // the refusals since it was last below its bound were told
    };
    using Kind = ForwardedConnection::Kind;

    static int on_message(ssh_session, ssh_message msg, void* self) {
        return static_cast<Forwarding*>(self)->channel_offered(msg) ? 0 : 1;
    }

    // A channel the server opens: taken (true), or left to libssh to refuse.
    bool channel_offered(ssh_message msg) {
        if (s_->ended || ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN) return false;
        auto text = [](const char* p) { return std::string(p ? p : ""); };
        Kind kind;
        std::string host;
        std::uint16_t port = 0;
        switch (ssh_message_subtype(msg)) {
            case SSH_CHANNEL_FORWARDED_TCPIP: {
                auto bound_port = ssh_message_channel_request_open_destination_port(msg);
                auto spec = std::find_if(s_->remote.begin(), s_->remote.end(),
                                         [&](const ForwardSpec& s) { return s.listen_port == bound_port; });
                if (spec == s_->remote.end()) {
                    s_->notice(notice_bytes(NoticeColour::Yellow,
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
                if (!s_->x11) return false;
                kind = Kind::X11;
                break;
            case SSH_CHANNEL_AUTH_AGENT:
                if (s_->agent_socket.empty()) return false;
                kind = Kind::Agent;
                break;
            default: return false;
        }
        ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
        if (!ch) return true;  // the connection is failing; nothing to join
        auto c = std::make_shared<ForwardedConnection>(s_, kind);
        c->offered(ch, text(ssh_message_channel_request_open_originator(msg)),
                   static_cast<std::uint16_t>(ssh_message_channel_request_open_originator_port(msg)), host, port);
        // It joins the connection just after this callback, outside libssh.
        auto join = [c, shared = s_] {
            if (shared->ended) c->connection_ended();
            else shared->c.add_user(c);
        };
        s_->owner->async_run(std::move(join), asio::detached);
        return true;
    }

    void close_listener(Listener& l) {
        if (l.fd < 0) return;
        s_->owner->unwatch(l.fd);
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
                return;
            }
            if (*l.held >= kMaxConnectionsPerListener) {
                ::close(fd);
                if (!std::exchange(l.told_full, true))
                    s_->notice(notice_bytes(NoticeColour::Yellow,
                                            std::string(l.local ? "[forward] " : "[socks] ") + l.address + " carries " +
                                                std::to_string(kMaxConnectionsPerListener) +
                                                " connections already; refusing more until some end"));
                continue;
            }
            l.told_full = false;
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto c = std::make_shared<ForwardedConnection>(s_, l.local ? Kind::Local : Kind::Socks);
            c->accepted(fd, a, l.local ? l.local->host : std::string(), l.local ? l.local->host_port : 0, l.held);
            s_->c.add_user(std::move(c));  // served at once
        }
    }

    std::shared_ptr<ForwardShared> s_;
    std::vector<std::unique_ptr<Listener>> listeners_;
};

// ---- starting the forwards --------------------------------------------------------------------

namespace {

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
        ec = open_close_on_exec(acceptor, r.endpoint().protocol());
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
    SpawnPlan xauth;
    xauth.program = "xauth";
    xauth.argv = {"xauth", "list", display};
    xauth.output = out[1];
    int spawn_error = 0;
    pid_t pid = spawn_program(xauth, spawn_error);
    ::close(out[1]);
    std::string text;
    if (pid > 0) {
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

asio::awaitable<void> ForwardStarter::request_remote_forwards(const ResolvedProfile& s) {
    auto parsed = parse_forward_specs(s.remote_forwards.value_or(""), "127.0.0.1", kRemotePortReason);
    for (const auto& bad : parsed.invalid) post_notice(events_, NoticeColour::Red, "[forward] " + fmt_forward_error(bad));
    auto setup = [f = f_.get(), specs = parsed.valid] { f->shared().remote = specs; };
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

asio::awaitable<void> ForwardStarter::start_local_forwards(const ResolvedProfile& s) {
    auto parsed = parse_forward_specs(s.local_forwards.value_or(""), s.forwards_accept_remote ? "0.0.0.0" : "127.0.0.1",
                                      kLocalPortReason);
    for (const auto& bad : parsed.invalid) post_notice(events_, NoticeColour::Red, "[forward] " + fmt_forward_error(bad));
    auto limits = [f = f_.get(), open_time = connect_limit(s)] { f->shared().open_time = open_time; };
    co_await c_.owner->run(std::move(limits));
    auto listen = [this](int fd, std::optional<ForwardSpec> local, std::string address) -> asio::awaitable<void> {
        auto job = [f = f_.get(), fd, local, address] { f->listen(fd, local, address); };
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
        co_await listen(fd, spec, endpoint_text(at));
    }
    if (s.dynamic_forward_port == 0) co_return;
    auto dynamic_port = static_cast<std::uint16_t>(std::min<std::uint32_t>(s.dynamic_forward_port, 65535));
    auto bound = co_await bind_listener(rt_.executor(), s.forwards_accept_remote ? "0.0.0.0" : "127.0.0.1",
                                        dynamic_port);
    if (auto* failed = std::get_if<ForwardListenFailed>(&bound)) {
        post_notice(events_, NoticeColour::Red, "[socks] " + fmt_forward_error(*failed));
        co_return;
    }
    auto [fd, at] = std::get<0>(bound);
    post_notice(events_, NoticeColour::Grey, "[socks] listening on " + endpoint_text(at));
    co_await listen(fd, std::nullopt, endpoint_text(at));
}

std::optional<X11Target> x11_display_for(const std::string& setting, const EventSender& events) {
    std::string text = setting;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        const char* env = std::getenv("DISPLAY");
        text = env && *env ? env : "";
    }
    auto display = parse_x11_display(text);
    if (!display) post_notice(events, NoticeColour::Yellow, bad_display_notice(text));
    return display;
}

asio::awaitable<void> ForwardStarter::prepare_x11(const X11Target& display) {
    x11_ = display;
    std::vector<std::uint8_t> cookie(kX11CookieBytes);
    if (::getrandom(cookie.data(), cookie.size(), 0) != static_cast<ssize_t>(cookie.size())) {
        post_notice(events_, NoticeColour::Red, "[x11] no random cookie could be made \u2014 X11 forwarding is off");
        x11_.reset();
        co_return;
    }
    auto lookup = [name = x11_->display_name] { return local_x_authorisation(name); };
    X11Auth real = co_await run_blocking(rt_, std::move(lookup));
    x11_cookie_ = cookie_hex(cookie);
    auto job = [f = f_.get(), target = *x11_, cookie, real] {
        auto& s = f->shared();
        s.x11 = target;
        s.fake_cookie = cookie;
        s.real_auth = real;
    };
    co_await c_.owner->run(std::move(job));
}

void ForwardStarter::request_x11(ssh_channel ch) {
    if (!x11_) return;
    if (ssh_channel_request_x11(ch, 0, std::string(kX11AuthProtocol).c_str(), x11_cookie_.c_str(),
                                static_cast<int>(x11_->screen)) == SSH_OK)
        f_->shared().notice(notice_bytes(NoticeColour::Grey, "[x11] forwarding to " + x11_->where()));
    else
        f_->shared().notice(notice_bytes(NoticeColour::Red, "[x11] the server refused forwarding: " +
                                                               libssh_error(ssh_channel_get_session(ch))));
}

asio::awaitable<void> ForwardStarter::enable_agent() {
    const char* sock = std::getenv("SSH_AUTH_SOCK");
    if (!sock || !*sock) co_return;
    auto job = [f = f_.get(), path = std::string(sock)] { f->shared().agent_socket = path; };
    co_await c_.owner->run(std::move(job));
}

}  // namespace vrlq::ssh
