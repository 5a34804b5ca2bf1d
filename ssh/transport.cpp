// The SSH transport: connecting, the host-key check, logging in, the session channel, the
// latency probe. Every libssh call runs on the connection's owner thread.
#include "ssh/transport.h"

#include "core/proxy.h"

#include "core/diagnostic.h"
#include "core/host_name.h"
#include "core/runtime.h"
#include "core/socket.h"
#include "ssh/channel_bridge.h"
#include "ssh/connection.h"
#include "ssh/forward.h"
#include "ssh/hostkey.h"
#include "ssh/jump_hosts.h"
#include "ssh/key_login.h"
#include "ssh/terminal_channel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

namespace vrlq {

namespace {

using namespace std::chrono_literals;
using ssh::Connection;
using ssh::Negotiated;
using ssh::NoticeColour;

constexpr auto kProbeInterval = 10s;
// Keepalive intervals without a word from the server before the session counts as lost
// (OpenSSH's ServerAliveCountMax).
constexpr int kUnansweredKeepalives = 3;
// Rounds of keyboard-interactive questions a server may ask before we give up on it.
constexpr int kMaxInteractiveRounds = 32;

SessionError auth_error(const std::string& text) { return SessionError(SessionError::Kind::Auth, text); }

constexpr const char* kChangedKeyNotice =
    "[ssh] the server's host key differs from the stored one \u2014 no password or answer is sent to it";

constexpr const char* kNoTerminalNotice =
    "[ssh] PTY allocation request failed \u2014 the server gave no terminal; typing is echoed and edited here, "
    "and Enter sends the line";

// While the transport opens, the session's queue takes every event at once (its bound holds only
// once the open succeeded), so the connect sequence hands events over without waiting.
void post_event(const EventSender& events, SessionEvent ev) { (void)events.try_send(ev); }

// A server whose key differs from the stored one may be someone else's: it gets nothing of the
// user's beyond a key login. Each forward the session asked for is left out, and said so once.
ResolvedProfile without_forwards_for_changed_key(const ResolvedProfile& s, const EventSender& events) {
    ResolvedProfile safe = s;
    auto skipped = [&](const std::string& what) {
        post_notice(events, NoticeColour::Red, "[ssh] " + what + " skipped \u2014 the server's host key has changed");
    };
    auto listed = [](const std::optional<std::string>& forwards) {
        return forwards && forwards->find_first_not_of(" \t\r\n,") != std::string::npos;
    };
    if (s.allow_agent_forwarding) skipped("agent forwarding");
    if (s.x11_forwarding) skipped("X11 forwarding");
    if (listed(s.remote_forwards)) skipped("remote forwards");
    if (listed(s.local_forwards)) skipped("local forwards");
    if (s.dynamic_forward_port != 0) skipped("the dynamic (SOCKS) forward");
    safe.allow_agent_forwarding = false;
    safe.x11_forwarding = false;
    safe.remote_forwards.reset();
    safe.local_forwards.reset();
    safe.dynamic_forward_port = 0;
    safe.forwards_accept_remote = false;
    return safe;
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
asio::awaitable<asio::ip::tcp::socket> reach_server(Runtime& rt, const LaunchSpec& l, const ResolvedProfile& s,
                                                    SecretSource* credentials) {
    using namespace asio::experimental::awaitable_operators;
    // Through the session's proxy: a failure names the target, then says the proxy's words.
    if (proxy_config(s).applies_to(l.host)) co_return co_await reach_through_proxy(l, s, credentials);
    auto ep = co_await resolve_target(rt, l.host, l.port, s.address_family);
    asio::ip::tcp::socket sock(rt.executor());
    // Never throws: a refused connect must end the wait at once, not after the time-out.
    auto connect = [&]() -> asio::awaitable<std::error_code> {
        co_return co_await connect_close_on_exec(sock, ep);
    };
    std::error_code ec;
    if (s.connect_timeout_secs == 0) {
        ec = co_await connect();
    } else {
        asio::steady_timer timer(rt.executor());
        timer.expires_after(connect_limit(s));
        auto done = co_await race_on_strand(connect() || timer.async_wait(asio::use_awaitable));
        if (done.index() == 1) throw SessionError::connect(did_not_answer(l.host, l.port, s.connect_timeout_secs));
        ec = std::get<0>(done);
    }
    if (ec) throw unreachable_target(l, ec.message());
    co_return sock;
}

// ---- the connection, on its owner thread ------------------------------------------------------

// libssh bounds each wait of the handshake, not the whole of it: past our bound the socket is
// ended, so that a server that never finishes it cannot hold the tab.
struct HandshakeWatch {
    std::mutex m;
    bool done = false, fired = false;
};

asio::awaitable<void> end_handshake_after(std::shared_ptr<HandshakeWatch> watch, int fd) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(ssh::kHandshakeTimeoutSecs));
    co_await timer.async_wait(asio::use_awaitable);
    std::lock_guard lk(watch->m);
    if (watch->done) co_return;
    watch->fired = true;
    ::shutdown(fd, SHUT_RDWR);
}

// ---- the host key ------------------------------------------------------------------------------

// The keys the user trusts (their known_hosts, read as the session opens) and the question about
// a key that is not among them; the target and its jump hosts share them.
struct HostKeys {
    explicit HostKeys(AskUser ask) : known(ssh::load_user_known_hosts()), verifier(std::move(ask), known) {}
    std::shared_ptr<ssh::KnownHosts> known;
    ssh::HostKeyVerifier verifier;
};

// Judges the key the server showed against known_hosts, asking the user about an unknown or
// changed one, before anything of the user is sent. A revoked key is refused whatever the setting.
// True when checking is off and the host has stored keys but not this one: the connection may be
// someone else's. Throws when the key is not accepted.
asio::awaitable<bool> check_host_key(HostKeys& keys, const EventSender& events, const std::string& host,
                                     std::uint16_t port, const Negotiated& n, bool strict) {
    using Verdict = ssh::HostKeyVerdict::Kind;
    if (n.certificate) {
        post_notice(events, NoticeColour::Red,
                             "[ssh] the server offered a certificate, and this client has no trusted authorities to "
                             "check it against");
        throw SessionError::connect("the server offered a certificate host key");
    }
    auto verdict = keys.known->judge(host, port, n.key_text);
    if (verdict.kind == Verdict::Revoked)
        throw SessionError(SessionError::Kind::HostKey, "the server's " + n.key_type + " key " + n.fingerprint +
                                                            " is marked @revoked in " + verdict.file.string() +
                                                            " line " + std::to_string(verdict.line));
    if (!strict) {
        post_notice(events, NoticeColour::Yellow, "[ssh] host key NOT verified \u2014 " + n.key_type + " " + n.fingerprint);
        co_return verdict.kind == Verdict::Changed;
    }
    if (verdict.kind != Verdict::Known) {
        HostKeyPrompt prompt{host, port, n.key_type, n.fingerprint, verdict.kind == Verdict::Changed};
        post_event(events, event::HostKey{prompt});
        HostKeyPrompt asked = prompt;
        std::string key_text = n.key_text;
        auto answer = co_await keys.verifier.confirm_host_key(std::move(asked), std::move(key_text));
        if (!answer.accepted) throw SessionError(SessionError::Kind::HostKey, "the server's key was not accepted");
        if (answer.store_failure)
            post_notice(events, NoticeColour::Yellow, "[ssh] the host key was accepted but not stored \u2014 " + *answer.store_failure);
    }
    co_return false;
}

// The configured host-key algorithms with those of the key types stored for this server first,
// as OpenSSH orders them: a server known by one key type is asked for that one.
ssh::ClientConfig config_for(const ssh::ClientConfig& config, const HostKeys& keys, const std::string& host,
                             std::uint16_t port) {
    ssh::ClientConfig c = config;
    c.host_keys = ssh::host_keys_preferring(config.host_keys, keys.known->key_types_for(host, port));
    return c;
}

// ---- the session backend ----------------------------------------------------------------------

// The connections of one session: the target's and its jump hops'. Let go as soon as the session
// ends by itself (the tab may stay open long after: its server and jump hosts must not keep a
// login for it), or when it is closed.
class SessionLinks {
public:
    explicit SessionLinks(std::vector<std::shared_ptr<Connection>> hops) : hops_(std::move(hops)) {}
    // The target's connection goes before the hops, whichever way the links end.
    void hold_target(std::shared_ptr<Connection> target) {
        std::lock_guard lk(m_);
        target_ = std::move(target);
    }
    // None once let go.
    std::shared_ptr<Connection> target() {
        std::lock_guard lk(m_);
        return target_;
    }
    // Never on an owner thread: the last reference to a connection frees it on its thread and
    // waits. The target goes first, then the hops from the last: each carries the one after it.
    void release() {
        std::shared_ptr<Connection> target;
        std::vector<std::shared_ptr<Connection>> hops;
        {
            std::lock_guard lk(m_);
            target.swap(target_);
            hops.swap(hops_);
        }
        target.reset();
        while (!hops.empty()) hops.pop_back();
    }

private:
    std::mutex m_;
    std::vector<std::shared_ptr<Connection>> hops_;
    std::shared_ptr<Connection> target_;
};

class SshSession final : public SessionBackend {
public:
    SshSession(std::shared_ptr<SessionLinks> links, ssh::TerminalChannel* terminal, std::shared_ptr<ConnectionStateCell> state,
               EventSender events)
        : links_(std::move(links)), terminal_(terminal), state_(std::move(state)), events_(std::move(events)) {}
    ~SshSession() override { links_->release(); }

    asio::awaitable<void> write(std::vector<std::uint8_t> data) override {
        auto c = links_->target();
        if (!c || state_->ended()) throw SessionError::closed();
        auto job = [t = terminal_, d = std::move(data)]() mutable { t->queue_input(std::move(d)); };
        co_await c->owner->run(std::move(job));
    }

    asio::awaitable<void> resize(std::uint16_t cols, std::uint16_t rows) override {
        auto c = links_->target();
        if (!c || state_->ended()) throw SessionError::closed();
        auto job = [t = terminal_, cols, rows] { t->resize(cols, rows); };
        co_await c->owner->run(std::move(job));
    }

    asio::awaitable<void> close() override {
        co_await close_backend(*state_, events_, [this](bool) { return close_channel(); });
    }

    ConnectionState state() override { return state_->load(); }

    std::shared_ptr<Connection> connection() const { return links_->target(); }

private:
    // Whether or not the session had ended already: the channel is closed here; libssh frees it
    // with the connection, on the owner thread. Then the connections go.
    asio::awaitable<void> close_channel() {
        if (auto c = links_->target()) {
            auto job = [t = terminal_] { t->close(); };
            try {
                co_await c->owner->run(std::move(job));
            } catch (const Error&) {
            }
        }
        links_->release();
    }

    std::shared_ptr<SessionLinks> links_;
    ssh::TerminalChannel* terminal_;  // owned by the target's connection, its session channel
    std::shared_ptr<ConnectionStateCell> state_;
    EventSender events_;
};

// ---- the latency probe ------------------------------------------------------------------------

// The latency probe and the SSH keepalive are one request: a tick every `interval` (the first at
// once) hands the connection a keepalive when none is out, and its answer comes back as a Latency
// event. A server silent for `silence_limit` while one is out ends the session (zero: never).
// Holds the connection only during a tick; never waits for the network.
asio::awaitable<void> run_keepalives(std::weak_ptr<Connection> weak, std::chrono::steady_clock::duration interval,
                                     std::chrono::steady_clock::duration silence_limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        {
            auto c = weak.lock();
            if (!c) co_return;
            try {
                auto job = [c = c.get(), silence_limit] { return c->keepalive_tick(silence_limit); };
                if (!co_await c->owner->run(std::move(job))) co_return;
            } catch (const Error&) {
                co_return;
            }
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

using AuthResult = Connection::AuthResult;

asio::awaitable<AuthResult> authenticate_password(Connection& c, const std::string& user, CredentialSource& creds,
                                                  const std::string& ref) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string asked = ref;
        auto pw = co_await creds.secret(std::move(asked));
        if (!pw) throw auth_error(unanswered_question(ref));
        auto job = [&c, user, p = std::move(*pw)]() mutable {
            auto r = c.password(user, p);
            std::fill(p.begin(), p.end(), '\0');
            return r;
        };
        auto result = co_await c.owner->run(std::move(job));
        // A partial success took the password too: the server wants one more method.
        bool ok = result != AuthResult::Refused;
        std::string reported = ref;
        auto after = co_await creds.report(std::move(reported), ok ? SecretVerdict::Accepted : SecretVerdict::Refused);
        if (ok) co_return result;
        if (after != AfterRefusal::AskUser) co_return AuthResult::Refused;
    }
    co_return AuthResult::Refused;
}

asio::awaitable<AuthResult> authenticate_interactive(Connection& c, const LaunchSpec& l, CredentialSource& creds) {
    const std::string& user = l.user;
    std::optional<std::vector<std::string>> answers;
    for (int rounds = 0;; ++rounds) {
        auto job = [&c, user, answers] { return c.kbdint(user, answers); };
        auto reply = co_await c.owner->run(std::move(job));
        if (!reply.info) co_return reply.result;
        if (rounds == kMaxInteractiveRounds) throw auth_error("the server kept asking questions without ever deciding");
        answers.emplace();
        for (auto& q : reply.prompts) {
            q.username = l.user;  // who asks, for the dialog's heading
            q.host = l.host;
            q.port = l.port;
            auto a = co_await creds.ask(std::move(q));
            if (!a) throw auth_error("cancelled");
            answers->push_back(std::move(*a));
        }
    }
}

// The server's pre-login banner, shown once when the settings ask for it. A server sends it in
// answer to the first login request (libssh keeps it), so it is looked for after each request
// until one brought it.
class BannerShown {
public:
    BannerShown(Connection& c, bool display, const EventSender& events) : c_(c), events_(events), done_(!display) {}
    asio::awaitable<void> look() {
        if (done_) co_return;
        auto job = [c = &c_] { return c->banner(); };
        if (auto b = co_await c_.owner->run(std::move(job))) {
            post_event(events_, event::Banner{*b});
            done_ = true;
        }
    }

private:
    Connection& c_;
    const EventSender& events_;
    bool done_;
};

// The "none" method goes first, as OpenSSH's client sends it: the server answers with its banner
// ahead of any question to the user and counts no failed try; a server that lets `user` in
// without credentials has logged the user in (true).
asio::awaitable<bool> log_in_with_none(Connection& c, const std::string& user, BannerShown& banner) {
    auto job = [&c, user] { return c.none(user); };
    bool accepted = co_await c.owner->run(std::move(job)) == Connection::AuthResult::Accepted;
    co_await banner.look();
    co_return accepted;
}

// The method's name as servers list it (and sshd's AuthenticationMethods names it).
std::string wire_name(AuthMethod::Kind k) {
    switch (k) {
        case AuthMethod::Kind::Agent:
        case AuthMethod::Kind::PrivateKey: return "publickey";
        case AuthMethod::Kind::Password: return "password";
        case AuthMethod::Kind::KeyboardInteractive: return "keyboard-interactive";
    }
    return "";
}

// The names of libssh's SSH_AUTH_METHOD_* bits in `methods`.
std::vector<std::string> method_names(int methods) {
    static const std::pair<int, const char*> kNames[] = {
        {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},   {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
        {SSH_AUTH_METHOD_PASSWORD, "password"},     {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
        {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"}};
    std::vector<std::string> out;
    for (const auto& [bit, name] : kNames)
        if (methods & bit) out.push_back(name);
    return out;
}

int method_bit(AuthMethod::Kind k) {
    switch (k) {
        case AuthMethod::Kind::Agent:
        case AuthMethod::Kind::PrivateKey: return SSH_AUTH_METHOD_PUBLICKEY;
        case AuthMethod::Kind::Password: return SSH_AUTH_METHOD_PASSWORD;
        case AuthMethod::Kind::KeyboardInteractive: return SSH_AUTH_METHOD_INTERACTIVE;
    }
    return 0;
}

// "`a`, `b`"
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "`" : ", `") + n + "`";
    return out;
}

// One method of a login, on behalf of `who` (its user, and the host and port the questions name).
asio::awaitable<AuthResult> run_method(Connection& c, const LaunchSpec& who, CredentialSource& creds,
                                       const AuthMethod& m, bool key_changed, const EventSender& events) {
    using K = AuthMethod::Kind;
    if (key_changed && (m.kind == K::Password || m.kind == K::KeyboardInteractive))
        throw auth_error("the host key has changed, so no password is sent to this server");
    switch (m.kind) {
        case K::Password: co_return co_await authenticate_password(c, who.user, creds, m.secret_ref);
        case K::KeyboardInteractive: co_return co_await authenticate_interactive(c, who, creds);
        case K::Agent: co_return co_await ssh::log_in_with_agent(c, who.user);
        case K::PrivateKey: co_return co_await ssh::log_in_with_key_file(c, who.user, creds, m, events);
    }
    co_return AuthResult::Refused;
}

// The methods of a login: `first` (the session's, in its order) make the first step. A server
// may accept a method only in part and want another (sshd's AuthenticationMethods, such as a key
// and then a one-time code): each further step tries, in the same order and then with the
// questions OpenSSH's client would ask (keyboard-interactive, then a password), every method not
// yet accepted that the server still names. Errors are those of the methods: one before the last
// of its step is a line on standard error and the next is tried; the last one's is thrown.
// None once logged in; otherwise how the login was refused: empty when at the first step, else
// " at step 2 (`password`), after accepting `publickey`" and the like.
asio::awaitable<std::optional<std::string>> log_in_steps(Connection& c, const LaunchSpec& who,
                                                        std::vector<AuthMethod> first, CredentialSource& creds,
                                                        bool key_changed, const EventSender& events, BannerShown& banner) {
    using K = AuthMethod::Kind;
    const std::size_t first_step = first.size();
    std::vector<AuthMethod> methods = std::move(first);
    auto listed = [&](K kind) {
        return std::any_of(methods.begin(), methods.end(), [kind](const AuthMethod& m) { return m.kind == kind; });
    };
    if (!listed(K::KeyboardInteractive)) methods.push_back({K::KeyboardInteractive, {}, {}, {}});
    if (!listed(K::Password)) methods.push_back({K::Password, password_secret_ref(who.user, who.host), {}, {}});
    std::vector<bool> passed(methods.size(), false);
    std::vector<std::string> accepted;
    for (int step = 1;; ++step) {
        std::vector<std::size_t> candidates;
        if (step == 1) {
            for (std::size_t i = 0; i < first_step; ++i) candidates.push_back(i);
        } else {
            auto job = [&c] { return c.methods_left(); };
            const int named = co_await c.owner->run(std::move(job));
            for (std::size_t i = 0; i < methods.size(); ++i)
                if (!passed[i] && (named & method_bit(methods[i].kind))) candidates.push_back(i);
            if (candidates.empty())
                co_return " at step " + std::to_string(step) + ": after " + quoted_list(accepted) + " it wants " +
                          quoted_list(method_names(named)) + ", which this session cannot offer";
        }
        std::vector<std::string> refused;
        bool partly = false;
        for (std::size_t n = 0; n < candidates.size() && !partly; ++n) {
            const AuthMethod& m = methods[candidates[n]];
            try {
                AuthResult r = co_await run_method(c, who, creds, m, key_changed, events);
                co_await banner.look();
                if (r == AuthResult::Accepted) co_return std::nullopt;
                if (r == AuthResult::Partial) {
                    passed[candidates[n]] = true;
                    accepted.push_back(wire_name(m.kind));
                    partly = true;
                } else if (std::find(refused.begin(), refused.end(), wire_name(m.kind)) == refused.end()) {
                    refused.push_back(wire_name(m.kind));
                }
            } catch (const SessionError& e) {
                if (n + 1 == candidates.size()) throw;
                print_diagnostic(method_name(m.kind) + " auth unavailable: " + e.what());
            }
        }
        if (partly) continue;
        if (step == 1) co_return std::string();
        co_return " at step " + std::to_string(step) + " (" + quoted_list(refused) + "), after accepting " +
                  quoted_list(accepted);
    }
}

// Logs the user in with the session's methods: the agent and keyboard-interactive first when the
// settings ask for them, then the configured one. Throws the last one's error, or "server
// rejected credentials" (saying at which step, when the server had accepted a method in part).
asio::awaitable<void> log_in(Connection& c, const LaunchSpec& l, const ResolvedProfile& s, CredentialSource& creds,
                             bool key_changed, const EventSender& events) {
    using K = AuthMethod::Kind;
    BannerShown banner(c, s.banner_display, events);
    // A server whose key changed is told nothing it did not need to be, not even the user's name.
    if (!key_changed && co_await log_in_with_none(c, l.user, banner)) co_return;
    std::vector<AuthMethod> methods;
    if (s.try_agent_first && l.auth.kind != K::Agent) methods.push_back({K::Agent, {}, {}, {}});
    if (s.prefer_keyboard_interactive && l.auth.kind != K::KeyboardInteractive)
        methods.push_back({K::KeyboardInteractive, {}, {}, {}});
    methods.push_back(l.auth);
    auto refused = co_await log_in_steps(c, l, std::move(methods), creds, key_changed, events, banner);
    if (refused) throw auth_error("server rejected credentials" + *refused);
}

// ---- jump hosts -------------------------------------------------------------------------------

asio::awaitable<int> tunnel_through(Connection& via, const std::string& host, std::uint16_t port) {
    // Each hop carries one tunnel: it starts serving when the tunnel through it opens.
    auto job = [c = &via, host = bare_host(host), port] {
        c->start_serving();
        return ssh::open_bridged_tunnel(*c, host, port);
    };
    co_return co_await via.owner->run(std::move(job));
}

// The first hop's socket: through the proxy when it applies to the hop, else directly.
asio::awaitable<int> reach_first_hop(const TransportOpen& open, const ssh::JumpHost& hop) {
    const ResolvedProfile& s = open.settings;
    try {
        auto sock = co_await proxy_connect(open.credentials.get(), bare_host(hop.host), proxy_config(s), hop.port);
        int nodelay = s.tcp_nodelay ? 1 : 0;
        ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
        (void)set_tcp_keepalive(sock, s.tcp_keepalives);
        co_return sock.release();
    } catch (const ProxyError& e) {
        throw SessionError::connect("jump " + hop.host + ": " + e.what());
    }
}

// While it is held, cancelling the open shuts the socket `fd` down, so that whatever libssh waits
// for on it ends at once. Dropped before the socket is closed.
std::unique_ptr<OpenAttempt::Hook> unblock_on_cancel(const TransportOpen& open, int fd) {
    if (!open.attempt) return nullptr;
    return open.attempt->on_cancel([fd] { ::shutdown(fd, SHUT_RDWR); });
}

struct Chain {
    std::vector<std::shared_ptr<Connection>> hops;  // in hop order, each carrying the next
    std::shared_ptr<ssh::ChainEnd> end = std::make_shared<ssh::ChainEnd>();  // which hop ended it
    int target_fd = -1;                              // reaches the target through the last hop
    std::vector<std::unique_ptr<OpenAttempt::Hook>> unblock;  // go before the hops' sockets
};

// Logs in to every hop in turn, each reached through the one before, and opens the way from the
// last to the target. Each hop's key is checked like the target's; hops log in with a password.
asio::awaitable<Chain> connect_jump_chain(const TransportOpen& open, HostKeys& keys, const std::vector<ssh::JumpHost>& hops,
                                          const ssh::ClientConfig& config) {
    const LaunchSpec& l = open.launch;
    const ResolvedProfile& s = open.settings;
    const EventSender& events = open.events;
    Chain chain;
    for (std::size_t i = 0; i < hops.size(); ++i) {
        const ssh::JumpHost& hop = hops[i];
        const std::string number = std::to_string(i + 1);
        post_notice(events, NoticeColour::Grey, "[jump] " + hop.host + ":" + std::to_string(hop.port));
        auto hop_failed = [&](const SessionError& e) { return SessionError::connect("jump " + hop.host + ": " + e.text()); };
        int fd = -1;
        if (i == 0) {
            fd = co_await reach_first_hop(open, hop);
        } else {
            try {
                fd = co_await tunnel_through(*chain.hops.back(), hop.host, hop.port);
            } catch (const SessionError& e) {
                throw hop_failed(e);
            }
        }
        auto conn = std::make_shared<Connection>(events);
        conn->carry_chain(chain.end, hop.host + ":" + std::to_string(hop.port));
        chain.hops.push_back(conn);
        chain.unblock.push_back(unblock_on_cancel(open, fd));
        LaunchSpec hop_launch = l;
        hop_launch.host = hop.host;
        hop_launch.port = hop.port;
        hop_launch.user = hop.user;
        bool key_changed = false;
        try {
            auto handshake = [c = conn.get(), fd, &hop_launch, cfg = config_for(config, keys, hop.host, hop.port)] {
                return c->handshake(fd, hop_launch, cfg);
            };
            Negotiated n = co_await conn->owner->run(std::move(handshake));
            key_changed = co_await check_host_key(keys, events, hop.host, hop.port, n, s.strict_host_key_checking);
            post_event(events, n.crypto);
        } catch (const SessionError& e) {
            throw hop_failed(e);
        }
        if (key_changed) {
            post_notice(events, NoticeColour::Red, kChangedKeyNotice);
            throw auth_error("jump host " + hop.host + " (hop " + number + ") has changed its host key, so no password is sent to it");
        }
        BannerShown banner(*conn, s.banner_display, events);
        if (co_await log_in_with_none(*conn, hop.user, banner)) continue;
        std::vector<AuthMethod> methods{hop.auth};
        auto refused = co_await log_in_steps(*conn, hop_launch, std::move(methods), *open.credentials, false, events, banner);
        if (refused) throw auth_error("jump host " + hop.host + " (hop " + number + ") rejected the credentials" + *refused);
    }
    try {
        chain.target_fd = co_await tunnel_through(*chain.hops.back(), l.host, l.port);
    } catch (const SessionError& e) {
        throw SessionError::connect("reaching " + l.host + " through the chain: " + e.text());
    }
    co_return chain;
}

}  // namespace

asio::awaitable<std::shared_ptr<SessionBackend>> open_ssh_session(TransportOpen& open) {
    const LaunchSpec& l = open.launch;
    const ResolvedProfile& s = open.settings;
    if (!open.credentials || !open.ask) throw SessionError::connect("SSH sessions need the session opener's credentials");
    CredentialSource& credentials = *open.credentials;
    HostKeys keys(open.ask);
    const EventSender& events = open.events;

    post_event(events, event::Connecting{});
    auto [config, unknown] = ssh::build_client_config(s);
    for (const auto& u : unknown) post_notice(events, NoticeColour::Yellow, ssh::unknown_algorithm_notice(u));
    // The X display is read before connecting: a setting that names none is told next.
    std::optional<ssh::X11Target> x11_display;
    if (s.x11_forwarding) x11_display = ssh::x11_display_for(s.x11_display.value_or(""), events);
    auto jumps = ssh::parse_jump_hosts(s.jump_hosts.value_or(""), l.user);
    for (const auto& e : jumps.errors) print_diagnostic(ssh::fmt_jump_host_error(e));

    // Made before the target's connection, which runs inside the hops: they go after it.
    std::shared_ptr<SessionLinks> links;
    std::shared_ptr<ssh::ChainEnd> chain_end;
    int fd = -1;
    if (!jumps.hops.empty()) {
        auto chain = co_await connect_jump_chain(open, keys, jumps.hops, config);
        links = std::make_shared<SessionLinks>(std::move(chain.hops));
        chain_end = std::move(chain.end);
        fd = chain.target_fd;
    } else {
        links = std::make_shared<SessionLinks>(std::vector<std::shared_ptr<Connection>>{});
        auto sock = co_await reach_server(open.runtime, l, s, &credentials);
        int nodelay = s.tcp_nodelay ? 1 : 0;
        ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
        if (auto ec = set_tcp_keepalive(sock, s.tcp_keepalives)) print_diagnostic("TCP keepalives unavailable: " + ec.message());
        fd = sock.release();
    }

    auto state = std::make_shared<ConnectionStateCell>(ConnectionState::Connecting);
    auto conn = std::make_shared<Connection>(events);
    if (chain_end) conn->run_through_chain(chain_end);
    // Closing the tab ends a libssh wait on the owner thread (handshake, login) by ending the socket.
    auto unblock = unblock_on_cancel(open, fd);
    auto handshake = [c = conn.get(), fd, &l, cfg = config_for(config, keys, l.host, l.port)] { return c->handshake(fd, l, cfg); };
    Negotiated n;
    auto watch = std::make_shared<HandshakeWatch>();
    asio::co_spawn(open.runtime.executor(), end_handshake_after(watch, fd), asio::detached);
    try {
        n = co_await conn->owner->run(std::move(handshake));
        std::lock_guard lk(watch->m);
        watch->done = true;
    } catch (const SessionError& e) {
        {
            std::lock_guard lk(watch->m);
            watch->done = true;
            if (watch->fired) throw SessionError::connect(ssh::handshake_timed_out(l.host, l.port));
        }
        if (!chain_end) throw;
        throw SessionError::connect(l.host + ": " + e.text());
    }

    bool key_changed_unverified = co_await check_host_key(keys, events, l.host, l.port, n, s.strict_host_key_checking);
    post_event(events, n.crypto);
    if (key_changed_unverified) post_notice(events, NoticeColour::Red, kChangedKeyNotice);
    // What runs once logged in: everything the session asked for, or nothing that reaches the
    // user's machine when the key changed.
    const ResolvedProfile granted = key_changed_unverified ? without_forwards_for_changed_key(s, events) : s;

    post_event(events, event::Authenticating{});
    state->advance(ConnectionState::Authenticating);
    co_await log_in(*conn, l, s, credentials, key_changed_unverified, events);

    // Forwards end with the connection: they are its channel users.
    ssh::ForwardStarter forwards(open.runtime, *conn, events);
    co_await forwards.attach();
    co_await forwards.request_remote_forwards(granted);

    co_await forwards.start_local_forwards(granted);
    if (granted.allow_agent_forwarding) co_await forwards.enable_agent();
    if (granted.x11_forwarding && x11_display) co_await forwards.prepare_x11(*x11_display);

    auto request_x11 = [&forwards](ssh_channel ch) { forwards.request_x11(ch); };
    auto channel = [c = conn.get(), &l, &granted, events, state, request_x11] {
        return ssh::TerminalChannel::open(*c, l, granted, events, state, request_x11);
    };
    // The session's own end lets its connections go; the tab keeps only what it shows.
    links->hold_target(conn);
    conn->on_session_end = [weak = std::weak_ptr<SessionLinks>(links), ex = open.runtime.executor()] {
        asio::post(ex, [weak] {
            if (auto l = weak.lock()) l->release();
        });
    };
    auto opened = co_await conn->owner->run(std::move(channel));
    for (const auto& d : opened.diagnostics) print_diagnostic(d);
    if (opened.terminal_refused) post_notice(events, NoticeColour::Yellow, kNoTerminalNotice);

    post_event(events, event::Opened{l.cols, l.rows});
    state->advance(ConnectionState::Open);
    auto serve = [c = conn.get()] { c->start_serving(); };
    co_await conn->owner->run(std::move(serve));
    // The probe reports the round trip at once and then every 10 s, or at the keepalive interval
    // when that is shorter; as OpenSSH's client does, three keepalive intervals of silence end it.
    std::chrono::steady_clock::duration probe_every = kProbeInterval, silence_limit{};
    if (config.keepalive_secs > 0) {
        auto keepalive = std::chrono::seconds(std::min<std::uint64_t>(config.keepalive_secs, 1u << 30));
        probe_every = std::min<std::chrono::steady_clock::duration>(probe_every, keepalive);
        silence_limit = keepalive * kUnansweredKeepalives;
    }
    asio::co_spawn(open.runtime.executor(), run_keepalives(conn, probe_every, silence_limit), asio::detached);
    co_return std::make_shared<SshSession>(std::move(links), opened.channel, state, events);
}

std::shared_ptr<ssh::Connection> ssh_connection_of(const std::shared_ptr<SessionBackend>& session) {
    auto ssh = std::dynamic_pointer_cast<SshSession>(session);
    return ssh ? ssh->connection() : nullptr;
}

bool is_ssh_session(const std::shared_ptr<SessionBackend>& session) {
    return std::dynamic_pointer_cast<SshSession>(session) != nullptr;
}

}  // namespace vrlq
