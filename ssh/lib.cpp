// The SSH transport: connecting, the host-key check, logging in, the session channel, the
// latency probe. Every libssh call runs on the connection's owner thread.
#include "ssh/ssh.h"

#include "core/proxy.h"

#include "core/diagnostic.h"
#include "core/owner_thread.h"
#include "ssh/algorithms.h"

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstring>
#include <deque>
#include <limits>

namespace vrlq {

namespace {

using namespace std::chrono_literals;
using ssh::NoticeColour;

// libssh's wait bound for the blocking steps of connecting and logging in.
constexpr long kHandshakeTimeoutSecs = 60;
// How long a keepalive may wait for its answer before the probe gives up on it.
constexpr long kKeepaliveTimeoutSecs = 10;
constexpr auto kProbeInterval = 10s;
// What one channel write takes at most, and one read of channel output.
constexpr std::size_t kWriteChunk = 8192;
constexpr std::size_t kReadChunk = 65536;
// Rounds of keyboard-interactive questions a server may ask before we give up on it.
constexpr int kMaxInteractiveRounds = 32;

std::string libssh_error(void* obj) {
    const char* e = ssh_get_error(obj);
    return e && *e ? e : "the SSH library failed without saying why";
}

SessionError auth_error(const std::string& text) { return SessionError(SessionError::Kind::Auth, text); }

// While the transport opens, the pump has not started and the session's queue takes every event
// at once, so the connect sequence hands events over without waiting.
void post_event(const EventSender& events, SessionEvent ev) { (void)events.try_send(ev); }

void post_notice(const EventSender& events, NoticeColour colour, const std::string& text) {
    post_event(events, event::Output{ssh::notice_bytes(colour, text)});
}

// ---- reaching the server --------------------------------------------------------------------

// One address of the wanted family, as the first the resolver gives.
asio::awaitable<asio::ip::tcp::endpoint> resolve_target(Runtime& rt, const std::string& host, std::uint16_t port,
                                                       const std::string& family) {
    auto lookup = [host, port]() {
        asio::io_context ctx;
        asio::ip::tcp::resolver r(ctx);
        return r.resolve(host, std::to_string(port));
    };
    asio::ip::tcp::resolver::results_type results;
    try {
        results = co_await run_blocking(rt, std::move(lookup));
    } catch (const std::system_error& e) {
        throw SessionError::connect(host + ": " + e.code().message());
    }
    for (const auto& r : results) {
        auto ep = r.endpoint();
        if (family == "ipv4" && !ep.address().is_v4()) continue;
        if (family == "ipv6" && !ep.address().is_v6()) continue;
        co_return ep;
    }
    if (family == "ipv4") throw SessionError::connect(host + " has no IPv4 address");
    if (family == "ipv6") throw SessionError::connect(host + " has no IPv6 address");
    throw SessionError::connect(host + " did not resolve");
}

// A connected TCP socket to the server, within the connect time-out. The one place that decides
// how the server is reached.
// Through the session's proxy when it applies to this host, within the connect time-out.
asio::awaitable<asio::ip::tcp::socket> reach_through_proxy(const LaunchSpec& l, SecretSource* credentials) {
    std::optional<asio::ip::tcp::socket> sock;
    try {
        sock = co_await proxy_connect_within(std::chrono::seconds(std::min<std::uint64_t>(l.connect_timeout_secs, 1u << 30)),
                                             credentials, l.host, l.proxy, l.port);
    } catch (const ProxyError& e) {
        throw SessionError::connect(l.host + ":" + std::to_string(l.port) + ": " + e.what());
    }
    if (!sock)
        throw SessionError::connect("the proxy " + l.proxy.host + ":" + std::to_string(l.proxy.port) +
                                    " did not answer within " + std::to_string(l.connect_timeout_secs) + "s");
    co_return std::move(*sock);
}

asio::awaitable<asio::ip::tcp::socket> reach_server(Runtime& rt, const LaunchSpec& l, SecretSource* credentials) {
    using namespace asio::experimental::awaitable_operators;
    if (l.proxy.applies_to(l.host)) co_return co_await reach_through_proxy(l, credentials);
    auto ep = co_await resolve_target(rt, l.host, l.port, l.address_family);
    asio::ip::tcp::socket sock(rt.executor());
    // Never throws: a refused connect must end the wait at once, not after the time-out.
    auto connect = [&]() -> asio::awaitable<std::error_code> {
        std::error_code ec;
        co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    };
    std::error_code ec;
    if (l.connect_timeout_secs == 0) {
        ec = co_await connect();
    } else {
        asio::steady_timer timer(rt.executor());
        timer.expires_after(std::chrono::seconds(std::min<std::uint64_t>(l.connect_timeout_secs, 1u << 30)));
        auto done = co_await (connect() || timer.async_wait(asio::use_awaitable));
        if (done.index() == 1)
            throw SessionError::connect(l.host + ":" + std::to_string(l.port) + " did not answer within " +
                                        std::to_string(l.connect_timeout_secs) + "s");
        ec = std::get<0>(done);
    }
    if (ec) throw SessionError::connect(l.host + ": " + ec.message());
    co_return sock;
}

// ---- the connection, on its owner thread ------------------------------------------------------

struct Negotiated {
    std::string key_type, key_text, fingerprint;
    bool certificate = false;
    event::Crypto crypto;
};

struct ChannelEnd {
    std::string reason = "channel closed";
    std::optional<std::uint32_t> exit_status;
    bool clean = true;
};

// Every libssh object of one connection, touched only on `owner`. Members marked "owner thread"
// are read and written there alone. Requests capture a plain pointer: whoever awaits a request
// holds the connection, so the last reference is never dropped on the owner thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(EventSender events, std::shared_ptr<ConnectionStateCell> state)
        : owner(std::make_shared<OwnerThread>()), events_(std::move(events)), state_(std::move(state)) {}

    ~Connection() {
        auto release = [this] { free_objects(); };
        try {
            owner->async_run(std::move(release), asio::use_future).get();
        } catch (...) {
        }
        owner->shutdown();
    }

    std::shared_ptr<OwnerThread> owner;

    // Owner thread: the handshake over a socket we connected.
    Negotiated handshake(int fd, const LaunchSpec& l, const ssh::ClientConfig& c) {
        s_ = ssh_new();
        if (!s_) {
            ::close(fd);
            throw SessionError::connect("the SSH library could not start a session");
        }
        int off = 0;
        long timeout = kHandshakeTimeoutSecs;
        socket_t sock = fd;
        ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &off);
        ssh_options_set(s_, SSH_OPTIONS_FD, &sock);
        ssh_options_set(s_, SSH_OPTIONS_USER, l.user.c_str());
        ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &timeout);
        auto set_list = [&](ssh_options_e opt, const std::vector<std::string>& names) {
            if (names.empty()) return;
            std::string joined;
            for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
            if (ssh_options_set(s_, opt, joined.c_str()) != 0) throw SessionError::connect(libssh_error(s_));
        };
        set_list(SSH_OPTIONS_CIPHERS_C_S, c.ciphers);
        set_list(SSH_OPTIONS_CIPHERS_S_C, c.ciphers);
        set_list(SSH_OPTIONS_KEY_EXCHANGE, c.kex);
        set_list(SSH_OPTIONS_HOSTKEYS, c.host_keys);
        if (!c.compression.empty()) ssh_options_set(s_, SSH_OPTIONS_COMPRESSION, c.compression.c_str());
        std::uint32_t rekey_time = c.rekey_time_secs;
        std::uint64_t rekey_data = c.rekey_data_bytes;
        ssh_options_set(s_, SSH_OPTIONS_REKEY_TIME, &rekey_time);
        ssh_options_set(s_, SSH_OPTIONS_REKEY_DATA, &rekey_data);
        if (ssh_connect(s_) != SSH_OK) throw SessionError::connect(libssh_error(s_));

        Negotiated n;
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(s_, &key) != SSH_OK) throw SessionError::connect(libssh_error(s_));
        auto type = ssh_key_type(key);
        n.key_type = ssh_key_type_to_char(type) ? ssh_key_type_to_char(type) : "unknown";
        n.certificate = n.key_type.find("-cert-") != std::string::npos;
        char* b64 = nullptr;
        if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK) {
            n.key_text = b64;
            ssh_string_free_char(b64);
        }
        unsigned char* hash = nullptr;
        size_t hlen = 0;
        if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
            char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
            if (fp) n.fingerprint = fp;
            ssh_string_free_char(fp);
            ssh_clean_pubkey_hash(&hash);
        }
        ssh_key_free(key);
        auto text = [](const char* p) { return std::string(p ? p : ""); };
        std::string mac_out = text(ssh_get_hmac_out(s_)), mac_in = text(ssh_get_hmac_in(s_));
        n.crypto = {text(ssh_get_kex_algo(s_)), text(ssh_get_cipher_out(s_)),
                    mac_out == mac_in ? mac_out : mac_out + " / " + mac_in, n.key_type};
        return n;
    }

    enum class AuthResult { Accepted, Refused, Partial };

    // Owner thread.
    AuthResult password(const std::string& user, const std::string& pw) {
        int rc = ssh_userauth_password(s_, user.c_str(), pw.c_str());
        return auth_result(rc);
    }

    struct KbdRound {
        AuthResult result = AuthResult::Refused;
        bool info = false;
        std::vector<InteractivePrompt> prompts;
    };
    // Owner thread: starts keyboard-interactive, or sends the answers to the last questions.
    KbdRound kbdint(const std::string& user, const std::optional<std::vector<std::string>>& answers) {
        if (answers)
            for (unsigned i = 0; i < answers->size(); ++i) ssh_userauth_kbdint_setanswer(s_, i, (*answers)[i].c_str());
        int rc = ssh_userauth_kbdint(s_, user.c_str(), nullptr);
        KbdRound r;
        if (rc == SSH_AUTH_INFO) {
            r.info = true;
            std::string name = ssh_userauth_kbdint_getname(s_) ? ssh_userauth_kbdint_getname(s_) : "";
            std::string instr = ssh_userauth_kbdint_getinstruction(s_) ? ssh_userauth_kbdint_getinstruction(s_) : "";
            int n = ssh_userauth_kbdint_getnprompts(s_);
            for (int i = 0; i < n; ++i) {
                char echo = 0;
                const char* p = ssh_userauth_kbdint_getprompt(s_, static_cast<unsigned>(i), &echo);
                r.prompts.push_back({name, instr, p ? p : "", echo != 0});
            }
            return r;
        }
        r.result = auth_result(rc);
        return r;
    }

    std::optional<std::string> banner() {
        char* b = ssh_get_issue_banner(s_);
        if (!b) return std::nullopt;
        std::string out = b;
        ssh_string_free_char(b);
        return out;
    }

    // Owner thread: the session channel with its requests, then output starts flowing.
    std::vector<std::string> open_channel(const LaunchSpec& l) {
        std::vector<std::string> diagnostics;
        ch_ = ssh_channel_new(s_);
        if (!ch_ || ssh_channel_open_session(ch_) != SSH_OK) throw SessionError::channel(libssh_error(s_));
        const auto& o = l.ssh_options;
        std::string locale(o.remote_locale);
        while (!locale.empty() && std::isspace(static_cast<unsigned char>(locale.back()))) locale.pop_back();
        while (!locale.empty() && std::isspace(static_cast<unsigned char>(locale.front()))) locale.erase(0, 1);
        if (!locale.empty() && ssh_channel_request_env(ch_, "LANG", locale.c_str()) != SSH_OK)
            diagnostics.push_back("the server would not set LANG: " + libssh_error(s_));
        if (o.allow_agent_forwarding && ssh_channel_request_auth_agent(ch_) != SSH_OK)
            diagnostics.push_back("the server refused agent forwarding: " + libssh_error(s_));
        if (!l.dont_start_shell) {
            if (o.remote_command_pty &&
                ssh_channel_request_pty_size(ch_, l.term_type.c_str(), l.cols, l.rows) != SSH_OK)
                throw SessionError::channel(libssh_error(s_));
            bool command = l.remote_command && l.remote_command->find_first_not_of(" \t\r\n") != std::string::npos;
            int rc = command ? ssh_channel_request_exec(ch_, l.remote_command->c_str()) : ssh_channel_request_shell(ch_);
            if (rc != SSH_OK) throw SessionError::channel(libssh_error(s_));
        }
        return diagnostics;
    }

    // Owner thread: from now on the owner thread polls the socket and serves the channel.
    void start_serving() {
        ssh_set_blocking(s_, 0);
        serve();
    }

    // Owner thread: one keepalive with its answer awaited, bounded by kKeepaliveTimeoutSecs. False
    // when the connection is gone.
    bool keepalive() {
        if (!s_ || !ssh_is_connected(s_)) return false;
        long timeout = kKeepaliveTimeoutSecs, handshake_timeout = kHandshakeTimeoutSecs;
        bool blocking = ssh_is_blocking(s_);
        ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &timeout);
        ssh_set_blocking(s_, 1);
        ssh_send_keepalive(s_);  // waits for the server's answer (OpenSSH refuses it: that is the answer)
        ssh_set_blocking(s_, blocking);
        ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &handshake_timeout);
        serve();  // output that arrived meanwhile waits in the channel
        return ssh_is_connected(s_);
    }

    // Owner thread.
    void queue_input(std::vector<std::uint8_t> data) {
        input_.insert(input_.end(), data.begin(), data.end());
        serve();
    }
    void resize(std::uint16_t cols, std::uint16_t rows) {
        if (ch_ && !ended_) ssh_channel_change_pty_size(ch_, cols, rows);
        serve();
    }
    // Owner thread: sends end-of-file and stops serving; the caller reports the close.
    void close_channel() {
        if (ch_ && !ended_) {
            ssh_channel_send_eof(ch_);
            ssh_channel_close(ch_);
        }
        stop_serving();
    }

private:
    AuthResult auth_result(int rc) {
        if (rc == SSH_AUTH_SUCCESS) return AuthResult::Accepted;
        if (rc == SSH_AUTH_DENIED) return AuthResult::Refused;
        if (rc == SSH_AUTH_PARTIAL) return AuthResult::Partial;
        throw auth_error(libssh_error(s_));
    }

    void free_objects() {
        stop_serving();
        if (ch_) ssh_channel_free(ch_);
        ch_ = nullptr;
        if (s_) {
            ssh_disconnect(s_);
            ssh_free(s_);  // closes the socket it was given
        }
        s_ = nullptr;
    }

    void stop_serving() {
        if (watched_fd_ >= 0) owner->unwatch(watched_fd_);
        watched_fd_ = -1;
        ended_ = true;
    }

    // Owner thread: moves output to the session, input to the channel, and notices the end. Never
    // waits: output the session has no room for stays in libssh (whose window then holds the
    // server back) until the pump makes room.
    void serve() {
        if (ended_ || !ch_) return;
        bool drained = drain_output();
        while (!input_.empty()) {
            std::size_t n = std::min(input_.size(), kWriteChunk);
            int w = ssh_channel_write(ch_, input_.data(), static_cast<std::uint32_t>(n));
            if (w < 0) return finish({"the connection dropped while sending", exit_status(), false});
            if (w == 0) break;
            input_.erase(input_.begin(), input_.begin() + w);
        }
        if (drained && (ssh_channel_is_closed(ch_) || !ssh_is_connected(s_)))
            return finish({"channel closed", exit_status(), true});
        // While output waits for room nothing reads the socket, so it is not watched for reading.
        short events = held_ ? 0 : POLLIN;
        if (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) {
            ssh_blocking_flush(s_, 0);
            if (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) events |= POLLOUT;
        }
        int fd = ssh_get_fd(s_);
        if (fd >= 0 && events) {
            watched_fd_ = fd;
            owner->watch(fd, events, [this](short) { serve(); });
        } else if (watched_fd_ >= 0) {
            owner->unwatch(watched_fd_);
            watched_fd_ = -1;
        }
    }

    // True when nothing is left to read for now.
    bool drain_output() {
        if (held_) return false;
        std::vector<std::uint8_t> buf(kReadChunk);
        for (;;) {
            int got = 0;
            for (int is_stderr = 0; is_stderr < 2 && got == 0; ++is_stderr) {
                int n = ssh_channel_read_nonblocking(ch_, buf.data(), static_cast<std::uint32_t>(buf.size()), is_stderr);
                if (n > 0) got = n;
            }
            if (got == 0) return true;
            SessionEvent ev = event::Output{{buf.begin(), buf.begin() + got}};
            auto r = events_.try_send(ev);
            if (r == SendResult::Gone) {
                finish({"channel closed", exit_status(), true});
                return false;
            }
            if (r == SendResult::Full) {
                held_ = std::move(ev);
                std::weak_ptr<OwnerThread> thread = owner;
                events_.when_room([thread, self = this] {
                    if (auto t = thread.lock()) {
                        auto resume = [self] { self->room_came(); };
                        t->async_run(std::move(resume), asio::detached);
                    }
                });
                return false;
            }
        }
    }

    void room_came() {
        if (ended_ || !held_) return;
        auto r = events_.try_send(*held_);
        if (r == SendResult::Full) {
            std::weak_ptr<OwnerThread> thread = owner;
            events_.when_room([thread, self = this] {
                if (auto t = thread.lock()) {
                    auto resume = [self] { self->room_came(); };
                    t->async_run(std::move(resume), asio::detached);
                }
            });
            return;
        }
        held_.reset();
        serve();
    }

    std::optional<std::uint32_t> exit_status() {
        if (!ch_ || !ssh_channel_is_closed(ch_)) return last_exit_;
        int st = ssh_channel_get_exit_status(ch_);
        if (st >= 0) last_exit_ = static_cast<std::uint32_t>(st);
        return last_exit_;
    }

    void finish(ChannelEnd end) {
        stop_serving();
        if (!state_->advance(end.clean ? ConnectionState::ClosedClean : ConnectionState::Closed)) return;
        SessionEvent ev = event::Closed{end.reason, end.exit_status, end.clean};
        if (events_.try_send(ev) == SendResult::Full) {
            // The last event; it may wait for room, but never on this thread.
            auto pending = std::make_shared<SessionEvent>(std::move(ev));
            auto events = events_;
            events_.when_room([pending, events] { (void)events.try_send(*pending); });
        }
    }

    ssh_session s_ = nullptr;  // owner thread
    ssh_channel ch_ = nullptr;  // owner thread
    int watched_fd_ = -1;       // owner thread
    bool ended_ = false;        // owner thread
    std::vector<std::uint8_t> input_;  // owner thread: keystrokes not yet taken by the channel
    std::optional<SessionEvent> held_;  // owner thread: output waiting for room in the session
    std::optional<std::uint32_t> last_exit_;
    EventSender events_;
    std::shared_ptr<ConnectionStateCell> state_;
};

// ---- the session backend ----------------------------------------------------------------------

class SshSession final : public SessionBackend {
public:
    SshSession(std::shared_ptr<Connection> c, std::shared_ptr<ConnectionStateCell> state, EventSender events)
        : c_(std::move(c)), state_(std::move(state)), events_(std::move(events)) {}

    asio::awaitable<void> write(std::vector<std::uint8_t> data) override {
        if (state_->ended()) throw SessionError::closed();
        auto c = c_;
        auto job = [c = c.get(), d = std::move(data)]() mutable { c->queue_input(std::move(d)); };
        co_await c->owner->run(std::move(job));
    }

    asio::awaitable<void> resize(std::uint16_t cols, std::uint16_t rows) override {
        if (state_->ended()) throw SessionError::closed();
        auto c = c_;
        auto job = [c = c.get(), cols, rows] { c->resize(cols, rows); };
        co_await c->owner->run(std::move(job));
    }

    asio::awaitable<void> close() override {
        bool report = state_->advance(ConnectionState::ClosedClean);
        auto c = c_;
        auto job = [c = c.get()] { c->close_channel(); };
        try {
            co_await c->owner->run(std::move(job));
        } catch (const Error&) {
        }
        if (report) {
            SessionEvent end = event::Closed{"closed", std::nullopt, true};
            co_await events_.send_async(std::move(end));
        }
    }

    ConnectionState state() override { return state_->load(); }

private:
    std::shared_ptr<Connection> c_;
    std::shared_ptr<ConnectionStateCell> state_;
    EventSender events_;
};

// ---- the latency probe ------------------------------------------------------------------------

// A keepalive every `interval`, the first at once; with `report`, each round trip becomes a
// Latency event. Holds the connection only while a keepalive is on its way.
asio::awaitable<void> run_keepalives(std::weak_ptr<Connection> weak, EventSender events,
                                     std::chrono::steady_clock::duration interval, bool report) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        {
            auto c = weak.lock();
            if (!c) co_return;
            auto start = std::chrono::steady_clock::now();
            bool alive = false;
            try {
                auto job = [c = c.get()] { return c->keepalive(); };
                alive = co_await c->owner->run(std::move(job));
            } catch (const Error&) {
                co_return;
            }
            auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
            if (report) {
                SessionEvent ev = event::Latency{static_cast<std::uint64_t>(took.count())};
                if (!co_await events.send_async(std::move(ev))) co_return;
            }
            if (!alive) co_return;
        }
        next += interval;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// ---- logging in -------------------------------------------------------------------------------

std::string method_name(AuthMethod::Kind k) {
    switch (k) {
        case AuthMethod::Kind::Agent: return "Agent";
        case AuthMethod::Kind::KeyboardInteractive: return "KeyboardInteractive";
        case AuthMethod::Kind::Password: return "Password";
        case AuthMethod::Kind::PrivateKey: return "PrivateKey";
    }
    return "";
}

asio::awaitable<bool> authenticate_password(Connection& c, const std::string& user, CredentialSource& creds,
                                            const std::string& ref) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string asked = ref;
        auto pw = co_await creds.secret(std::move(asked));
        if (!pw) throw auth_error("no secret for " + ref);
        auto job = [&c, user, p = std::move(*pw)]() mutable {
            auto r = c.password(user, p);
            std::fill(p.begin(), p.end(), '\0');
            return r;
        };
        auto result = co_await c.owner->run(std::move(job));
        bool ok = result == Connection::AuthResult::Accepted;
        std::string reported = ref;
        auto after = co_await creds.report(std::move(reported), ok ? SecretVerdict::Accepted : SecretVerdict::Refused);
        if (ok) co_return true;
        if (after != AfterRefusal::AskUser) co_return false;
    }
    co_return false;
}

asio::awaitable<bool> authenticate_interactive(Connection& c, const std::string& user, CredentialSource& creds) {
    std::optional<std::vector<std::string>> answers;
    for (int rounds = 0;; ++rounds) {
        auto job = [&c, user, answers] { return c.kbdint(user, answers); };
        auto reply = co_await c.owner->run(std::move(job));
        if (!reply.info) co_return reply.result == Connection::AuthResult::Accepted;
        if (rounds == kMaxInteractiveRounds) throw auth_error("the server kept asking questions without ever deciding");
        answers.emplace();
        for (auto& q : reply.prompts) {
            auto a = co_await creds.ask(std::move(q));
            if (!a) throw auth_error("cancelled");
            answers->push_back(std::move(*a));
        }
    }
}

// Tries the methods in order until one is accepted; throws the last one's error, or
// "server rejected credentials".
asio::awaitable<void> log_in(Connection& c, const LaunchSpec& l, CredentialSource& creds, bool key_changed,
                             const EventSender& events) {
    using K = AuthMethod::Kind;
    std::vector<AuthMethod> methods;
    if (l.ssh_options.try_agent_first && l.auth.kind != K::Agent) methods.push_back({K::Agent, {}, {}, {}});
    if (l.ssh_options.prefer_keyboard_interactive && l.auth.kind != K::KeyboardInteractive)
        methods.push_back({K::KeyboardInteractive, {}, {}, {}});
    methods.push_back(l.auth);
    bool warned = false;
    for (std::size_t i = 0; i < methods.size(); ++i) {
        const auto& m = methods[i];
        bool last = i + 1 == methods.size();
        try {
            bool accepted = false;
            if (key_changed && (m.kind == K::Password || m.kind == K::KeyboardInteractive)) {
                if (!warned)
                    post_notice(events, NoticeColour::Red,
                                         "[ssh] the server's host key differs from the stored one \u2014 no password "
                                         "or answer is sent to it");
                warned = true;
                throw auth_error("the host key has changed, so no password is sent to this server");
            }
            switch (m.kind) {
                case K::Password: accepted = co_await authenticate_password(c, l.user, creds, m.secret_ref); break;
                case K::KeyboardInteractive: accepted = co_await authenticate_interactive(c, l.user, creds); break;
                case K::Agent: throw auth_error("logging in through an SSH agent is not available in this build yet");
                case K::PrivateKey: throw auth_error("logging in with a key file is not available in this build yet");
            }
            if (i == 0 && l.ssh_options.banner_display) {
                auto job = [&c] { return c.banner(); };
                if (auto b = co_await c.owner->run(std::move(job))) post_event(events, event::Banner{*b});
            }
            if (accepted) co_return;
        } catch (const SessionError& e) {
            if (last) throw;
            print_diagnostic(method_name(m.kind) + " auth unavailable: " + e.what());
        }
    }
    throw auth_error("server rejected credentials");
}

bool blank(const std::optional<std::string>& s) {
    return !s || s->find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

asio::awaitable<std::shared_ptr<SessionBackend>> open_ssh_session(TransportOpen& open) {
    const LaunchSpec& l = open.launch;
    if (!open.ssh) throw SessionError::connect("SSH sessions need the session opener's credentials");
    const SshContext& ctx = *open.ssh;
    const EventSender& events = open.events;

    post_event(events, event::Connecting{});
    auto [config, unknown] = ssh::build_client_config(l);
    for (const auto& u : unknown) post_notice(events, NoticeColour::Yellow, ssh::unknown_algorithm_notice(u));
    // Jump hosts and forwards come later; a host that needs a jump host is never reached directly.
    if (!blank(open.settings.jump_hosts))
        throw SessionError::connect("jump hosts are not available in this build yet, so this host cannot be reached");
    if (!blank(open.settings.local_forwards) || !blank(open.settings.remote_forwards) || open.settings.dynamic_forward_port)
        post_notice(events, NoticeColour::Yellow,
                             "[forward] port forwarding is not available in this build yet \u2014 the forwards are skipped");
    if (l.ssh_options.x11_forwarding)
        post_notice(events, NoticeColour::Yellow, "[x11] X11 forwarding is not available in this build yet \u2014 ignored");

    auto sock = co_await reach_server(open.runtime, l, ctx.credentials.get());
    int nodelay = l.tcp_nodelay ? 1 : 0;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    if (l.tcp_keepalives) {
        int on = 1;
        if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
            print_diagnostic(std::string("TCP keepalives unavailable: ") + std::strerror(errno));
    }
    int fd = sock.release();

    auto state = std::make_shared<ConnectionStateCell>(ConnectionState::Connecting);
    auto conn = std::make_shared<Connection>(events, state);
    auto handshake = [c = conn.get(), fd, &l, cfg = config] { return c->handshake(fd, l, cfg); };
    Negotiated n = co_await conn->owner->run(std::move(handshake));

    // The host key, before anything of the user is sent.
    bool key_changed_unverified = false;
    if (n.certificate) {
        post_notice(events, NoticeColour::Red,
                             "[ssh] the server offered a certificate, and this client has no trusted authorities to "
                             "check it against");
        throw SessionError::connect("the server offered a certificate host key");
    }
    ssh::KnownHostKey id{l.host, l.port, n.key_type};
    auto stored = ctx.known_hosts->find(id);
    if (!l.ssh_options.strict_host_key_checking) {
        post_notice(events, NoticeColour::Yellow, "[ssh] host key NOT verified \u2014 " + n.key_type + " " + n.fingerprint);
        key_changed_unverified = stored && *stored != n.key_text;
    } else if (!stored || *stored != n.key_text) {
        HostKeyPrompt prompt{l.host, l.port, n.key_type, n.fingerprint, stored.has_value()};
        post_event(events, event::HostKey{prompt});
        HostKeyPrompt asked = prompt;
        std::string key_text = n.key_text;
        auto answer = co_await ctx.verifier->confirm_host_key(std::move(asked), std::move(key_text));
        if (!answer.accepted) throw SessionError(SessionError::Kind::HostKey, "the server's key was not accepted");
        if (answer.store_failure)
            post_notice(events, NoticeColour::Yellow, "[ssh] the host key was accepted but not stored \u2014 " + *answer.store_failure);
    }
    post_event(events, n.crypto);

    post_event(events, event::Authenticating{});
    state->advance(ConnectionState::Authenticating);
    co_await log_in(*conn, l, *ctx.credentials, key_changed_unverified, events);

    // The probe reports the round trip at once and then every 10 s; keepalives of their own only
    // when the interval asked for is shorter.
    asio::co_spawn(open.runtime.executor(), run_keepalives(conn, events, kProbeInterval, true), asio::detached);
    if (config.keepalive_secs > 0 && std::chrono::seconds(config.keepalive_secs) < kProbeInterval)
        asio::co_spawn(open.runtime.executor(),
                       run_keepalives(conn, events, std::chrono::seconds(config.keepalive_secs), false), asio::detached);

    auto modes = ssh::parse_terminal_modes(l.ssh_options.terminal_modes);
    auto channel = [c = conn.get(), &l] { return c->open_channel(l); };
    auto diagnostics = co_await conn->owner->run(std::move(channel));
    for (const auto& d : diagnostics) print_diagnostic(d);
    for (const auto& item : modes.unrecognised) post_notice(events, NoticeColour::Yellow, ssh::unknown_mode_notice(item));

    post_event(events, event::Opened{l.cols, l.rows});
    state->advance(ConnectionState::Open);
    auto serve = [c = conn.get()] { c->start_serving(); };
    co_await conn->owner->run(std::move(serve));
    co_return std::make_shared<SshSession>(conn, state, events);
}

}  // namespace vrlq
