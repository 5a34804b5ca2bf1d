#include "ssh/connection.h"

#include "core/text.h"

#include <libssh/server.h>  // ssh_send_keepalive
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace vrlq::ssh {

namespace {

// What one channel write takes at most, and one read of channel output.
constexpr std::size_t kWriteChunk = 8192;
constexpr std::size_t kReadChunk = 65536;
// How many times one serve polls the socket while it has something (libssh reads 4 KiB each time,
// and up to twice more while it looks for terminal output).
constexpr int kSocketPiecesPerServe = 24;

// The signature algorithm the server's host key is used with, as OpenSSH's client reports it. libssh
// does not say: it takes the first name of the client's list that the server offers, and every
// server that speaks RFC 8332 (OpenSSH since 7.2) offers both SHA-2 names for an RSA key.
std::string host_key_algorithm(ssh_session s, const std::string& key_type, const std::vector<std::string>& preference) {
    if (key_type != "ssh-rsa") return key_type;
    int openssh = ssh_get_openssh_version(s);
    if (openssh != 0 && openssh < SSH_VERSION_INT(7, 2, 0)) return key_type;
    // libssh's own list, when none is set, prefers rsa-sha2-512.
    for (const auto& name : preference)
        if (name == "rsa-sha2-512" || name == "rsa-sha2-256" || name == "ssh-rsa") return name;
    return "rsa-sha2-512";
}

}  // namespace

std::string handshake_timed_out(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port) + ": the server did not finish the SSH handshake within " +
           std::to_string(kHandshakeTimeoutSecs) + " s";
}

// libssh's texts carry the server's own words (its disconnect message, a channel-open failure):
// made inert before they become an error sentence.
std::string libssh_error(void* obj) {
    const char* e = ssh_get_error(obj);
    return e && *e ? inert_text(e) : "the SSH library failed without saying why";
}

Connection::Connection(EventSender events, std::shared_ptr<ConnectionStateCell> state)
    : owner(std::make_shared<OwnerThread>()), events_(std::move(events)), state_(std::move(state)) {}

Connection::~Connection() {
    auto release = [this] { free_objects(); };
    try {
        owner->async_run(std::move(release), asio::use_future).get();
    } catch (...) {
    }
    owner->shutdown();
}

// Owner thread: the handshake over a socket we connected.
Negotiated Connection::handshake(int fd, const LaunchSpec& l, const ClientConfig& c) {
    s_ = ssh_new();
    if (!s_) {
        ::close(fd);
        throw SessionError::connect("the SSH library could not start a session");
    }
    fd_ = fd;
    struct stat st{};
    if (::fstat(fd, &st) == 0) fd_inode_ = st.st_ino;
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
    if (ssh_connect(s_) != SSH_OK) {
        // libssh names the host it was given, and it was given a socket instead.
        std::string what = libssh_error(s_);
        if (what.starts_with("Timeout")) throw SessionError::connect(handshake_timed_out(l.host, l.port));
        if (auto at = what.find("(null)"); at != std::string::npos) what.replace(at, 6, l.host + ":" + std::to_string(l.port));
        throw SessionError::connect(what);
    }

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
                mac_out == mac_in ? mac_out : mac_out + " / " + mac_in, host_key_algorithm(s_, n.key_type, c.host_keys)};
    return n;
}


// Owner thread.
Connection::AuthResult Connection::password(const std::string& user, const std::string& pw) {
    int rc = ssh_userauth_password(s_, user.c_str(), pw.c_str());
    return auth_result(rc);
}

// Owner thread: starts keyboard-interactive, or sends the answers to the last questions.
Connection::KbdRound Connection::kbdint(const std::string& user, const std::optional<std::vector<std::string>>& answers) {
    if (answers)
        for (unsigned i = 0; i < answers->size(); ++i) ssh_userauth_kbdint_setanswer(s_, i, (*answers)[i].c_str());
    int rc = ssh_userauth_kbdint(s_, user.c_str(), nullptr);
    KbdRound r;
    if (rc == SSH_AUTH_INFO) {
        r.info = true;
        // The server's words, shown in our dialog: made inert.
        std::string name = inert_text(ssh_userauth_kbdint_getname(s_) ? ssh_userauth_kbdint_getname(s_) : "");
        std::string instr =
            inert_text(ssh_userauth_kbdint_getinstruction(s_) ? ssh_userauth_kbdint_getinstruction(s_) : "", true);
        int n = ssh_userauth_kbdint_getnprompts(s_);
        for (int i = 0; i < n; ++i) {
            char echo = 0;
            const char* p = ssh_userauth_kbdint_getprompt(s_, static_cast<unsigned>(i), &echo);
            r.prompts.push_back({name, instr, inert_text(p ? p : ""), echo != 0, {}, {}, 0});
        }
        return r;
    }
    r.result = auth_result(rc);
    return r;
}

std::optional<std::string> Connection::banner() {
    char* b = ssh_get_issue_banner(s_);
    if (!b) return std::nullopt;
    std::string out = inert_text(b, true);
    ssh_string_free_char(b);
    return out;
}

// Owner thread: the session channel with its requests, then output starts flowing.
Connection::OpenedChannel Connection::open_channel(const LaunchSpec& l, const ResolvedProfile& s,
                                                   const std::function<void(ssh_channel)>& before_start) {
    OpenedChannel opened;
    auto& diagnostics = opened.diagnostics;
    ch_ = ssh_channel_new(s_);
    if (!ch_ || ssh_channel_open_session(ch_) != SSH_OK) throw SessionError::channel(libssh_error(s_));
    std::string locale(s.remote_locale.value_or(""));
    while (!locale.empty() && std::isspace(static_cast<unsigned char>(locale.back()))) locale.pop_back();
    while (!locale.empty() && std::isspace(static_cast<unsigned char>(locale.front()))) locale.erase(0, 1);
    if (!locale.empty() && ssh_channel_request_env(ch_, "LANG", locale.c_str()) != SSH_OK)
        diagnostics.push_back("the server would not set LANG: " + libssh_error(s_));
    if (s.allow_agent_forwarding && ssh_channel_request_auth_agent(ch_) != SSH_OK)
        diagnostics.push_back("the server refused agent forwarding: " + libssh_error(s_));
    if (!s.dont_start_shell && s.remote_command_pty) {
        terminal_ = ssh_channel_request_pty_size(ch_, s.term_type.c_str(), l.cols, l.rows) == SSH_OK;
        // A refusal (PermitTTY no, a no-pty or restrict key) leaves the channel open: go on
        // without a terminal, as OpenSSH's client does. A channel or connection that went away fails.
        if (!terminal_ && (!ssh_is_connected(s_) || ssh_channel_is_closed(ch_)))
            throw SessionError::channel(libssh_error(s_));
        if (!terminal_) {
            opened.terminal_refused = true;
            cooked_.emplace();
        }
    }
    if (before_start) before_start(ch_);
    if (!s.dont_start_shell) {
        bool command = s.remote_command && s.remote_command->find_first_not_of(" \t\r\n") != std::string::npos;
        int rc = command ? ssh_channel_request_exec(ch_, s.remote_command->c_str()) : ssh_channel_request_shell(ch_);
        if (rc != SSH_OK) throw SessionError::channel(libssh_error(s_));
    }
    return opened;
}

// Owner thread: from now on the owner thread polls the socket and serves the channel.
void Connection::start_serving() {
    ssh_set_blocking(s_, 0);
    packets_ = ssh_event_new();
    if (packets_ && ssh_event_add_session(packets_, s_) != SSH_OK) {
        ssh_event_free(packets_);
        packets_ = nullptr;
    }
    serve();
}

bool Connection::keepalive_tick(Clock::duration silence_limit) {
    if (ended_ || !s_) return false;
    if (!packets_) return true;  // not serving yet: libssh would wait for the answer
    if (!ssh_is_connected(s_)) return false;
    auto now = Clock::now();
    if (!held_.empty()) last_heard_ = now;  // the session is not reading: the silence is not the server's
    if (keepalive_sent_) {
        auto silent = now - std::max(last_heard_, *keepalive_sent_);
        if (silence_limit > Clock::duration::zero() && silent >= silence_limit) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(silent).count();
            finish({"the server stopped answering", exit_status(), false},
                   event::Output{notice_bytes(NoticeColour::Red, "[ssh] the server has not answered for " +
                                                                 std::to_string(secs) + " s \u2014 the connection is lost")});
            return false;
        }
        return true;  // libssh keeps one global request at a time: the last one is still out
    }
    keepalive_sent_ = now;
    ssh_send_keepalive(s_);  // not blocking while serving: sends, and the answer comes to serve()
    serve();                 // writes what the socket did not take at once
    return true;
}

// libssh keeps one global request open at a time; while one is open, a further global-request
// call sends nothing and answers with the open one's outcome (SSH_AGAIN while it is awaited). The
// cancel-forward call is asked only to read the keepalive's answer that way, without waiting.
void Connection::take_keepalive_answer() {
    if (ssh_channel_cancel_forward(s_, "", 0) == SSH_AGAIN || !ssh_is_connected(s_)) return;
    auto now = Clock::now();
    last_heard_ = now;
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(now - *keepalive_sent_);
    keepalive_sent_.reset();
    SessionEvent ev = event::Latency{static_cast<std::uint64_t>(took.count())};
    (void)events_.try_send(ev);  // a round trip the session has no room for is not worth a wait
}

// Owner thread.
void Connection::queue_input(std::vector<std::uint8_t> data) {
    if (cooked_ && !ended_) {
        auto step = cooked_->take(data);
        if (!step.echo.empty()) {
            // In order with the output already waiting for the session.
            held_.push_back(event::Output{{step.echo.begin(), step.echo.end()}});
            send_held();
        }
        input_.insert(input_.end(), step.send.begin(), step.send.end());
        eof_after_input_ = eof_after_input_ || step.eof;
    } else {
        input_.insert(input_.end(), data.begin(), data.end());
    }
    serve();
}
void Connection::resize(std::uint16_t cols, std::uint16_t rows) {
    if (ch_ && !ended_ && terminal_) ssh_channel_change_pty_size(ch_, cols, rows);
    serve();
}
void Connection::close_channel() {
    if (ch_ && !ended_) {
        ssh_channel_send_eof(ch_);
        ssh_channel_close(ch_);
    }
    stop_serving();
}

bool Connection::add_user(std::shared_ptr<ChannelUser> user) {
    if (ended_) {
        user->connection_ended();
        return false;
    }
    users_.push_back(std::move(user));
    serve();
    return true;
}

void Connection::remove_user(const ChannelUser* user) {
    std::erase_if(users_, [user](const auto& u) { return u.get() == user; });
}

void Connection::wake() {
    // One serve covers every wake asked for before it starts.
    if (wake_pending_.exchange(true)) return;
    std::weak_ptr<Connection> weak = weak_from_this();
    owner->run_detached([weak] {
        if (auto c = weak.lock()) {
            c->wake_pending_ = false;
            c->serve();
        }
    });
}

Connection::AuthResult Connection::auth_result(int rc) {
    if (rc == SSH_AUTH_SUCCESS) return AuthResult::Accepted;
    if (rc == SSH_AUTH_DENIED) return AuthResult::Refused;
    if (rc == SSH_AUTH_PARTIAL) return AuthResult::Partial;
    throw SessionError(SessionError::Kind::Auth, libssh_error(s_));
}

void Connection::free_objects() {
    stop_serving();
    if (ch_) ssh_channel_free(ch_);
    ch_ = nullptr;
    if (packets_) {
        ssh_event_remove_session(packets_, s_);
        ssh_event_free(packets_);
    }
    packets_ = nullptr;
    if (s_) {
        ssh_disconnect(s_);
        ssh_free(s_);
    }
    s_ = nullptr;
    // libssh leaves a socket it was handed open; close it unless the number already names
    // something else.
    struct stat st{};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_ino == fd_inode_) ::close(fd_);
    fd_ = -1;
}

void Connection::stop_serving() {
    if (watched_fd_ >= 0) owner->unwatch(watched_fd_);
    watched_fd_ = -1;
    ended_ = true;
    // Forwards, transfers and commands end with the session.
    auto users = std::move(users_);
    users_.clear();
    for (auto& u : users) u->connection_ended();
}

// Owner thread: moves output to the session, input to the channel, serves the channel users, and
// notices the end. Never waits: output the session has no room for stays in libssh (whose window
// then holds the server back) until the pump makes room.
void Connection::serve() {
    if (ended_ || !s_) return;
    if (!ch_ && users_.empty()) return;  // no terminal (a jump hop) and nothing else to serve yet
    // Take what the socket holds for every channel first: a channel past its end-of-file no longer
    // reads the socket itself when it is read (its close, exit status and window adjustments).
    // libssh takes at most 4 KiB per poll, so take several pieces per wake (for file transfers),
    // though no more than about one large SFTP packet's worth, and only while the terminal has no
    // output waiting: the terminal's turn stays short, and its output never piles up in libssh.
    for (int piece = 0; packets_ && piece < kSocketPiecesPerServe; ++piece) {
        if (ssh_event_dopoll(packets_, 0) != SSH_OK) break;
        if (ch_ && (ssh_channel_poll(ch_, 0) != 0 || ssh_channel_poll(ch_, 1) != 0)) break;
    }
    if (keepalive_sent_ && packets_) take_keepalive_answer();
    if (ch_) {
        bool drained = drain_output();
        while (!input_.empty()) {
            std::size_t n = std::min(input_.size(), kWriteChunk);
            int w = ssh_channel_write(ch_, input_.data(), static_cast<std::uint32_t>(n));
            if (w < 0) return finish({"the connection dropped while sending", exit_status(), false});
            if (w == 0) break;
            input_.erase(input_.begin(), input_.begin() + w);
        }
        if (input_.empty() && eof_after_input_) {
            eof_after_input_ = false;
            ssh_channel_send_eof(ch_);
        }
        if (drained && (ssh_channel_is_closed(ch_) || !ssh_is_connected(s_))) return finish(terminal_end());
    }
    auto users = users_;  // a user may remove itself while it is served
    for (auto& u : users) {
        if (ended_) return;
        u->serve();
    }
    if (!ssh_is_connected(s_)) {
        // A channel user found the connection gone (its write failed), and no socket is left to
        // wake this one: end now, or once held terminal output has found room.
        if (!ch_) return stop_serving();
        if (drain_output()) finish(terminal_end());
        return;
    }
    // While terminal output waits for room and nothing else is served, nothing reads the socket.
    bool users_read = std::any_of(users_.begin(), users_.end(), [](const auto& u) { return u->reads_connection(); });
    short events = !held_.empty() && !users_read ? 0 : POLLIN;
    if (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) {
        ssh_blocking_flush(s_, 0);
        if (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) events |= POLLOUT;
    }
    int fd = ssh_get_fd(s_);
    if (fd >= 0 && events) {
        watched_fd_ = fd;
        owner->watch(fd, events, [this](short ready) {
            if (ready & POLLIN) last_heard_ = Clock::now();
            serve();
        });
    } else if (watched_fd_ >= 0) {
        owner->unwatch(watched_fd_);
        watched_fd_ = -1;
    }
}

// True when nothing is left to read for now. Everything libssh holds for the terminal is taken
// in one read: libssh widens the channel's window on every read while the window is smaller than
// the read, so reading a large backlog in small pieces would let the server send far more than
// the session takes, and libssh would keep it all (without bound while a transfer keeps the
// socket read).
bool Connection::drain_output() {
    if (!held_.empty()) return false;
    std::vector<std::uint8_t> buf;
    for (;;) {
        int got = 0;
        for (int is_stderr = 0; is_stderr < 2 && got == 0; ++is_stderr) {
            int waiting = ssh_channel_poll(ch_, is_stderr);
            if (waiting <= 0) continue;
            buf.resize(static_cast<std::size_t>(waiting));
            int n = ssh_channel_read_nonblocking(ch_, buf.data(), static_cast<std::uint32_t>(waiting), is_stderr);
            if (n > 0) got = n;
        }
        if (got == 0) return true;
        if (static_cast<std::size_t>(got) <= kReadChunk) {  // the usual case: the buffer itself goes
            buf.resize(static_cast<std::size_t>(got));
            held_.push_back(event::Output{std::move(buf)});
            buf = {};
        } else {
            for (std::size_t at = 0; at < static_cast<std::size_t>(got); at += kReadChunk) {
                auto end = buf.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(at + kReadChunk, got));
                held_.push_back(event::Output{{buf.begin() + static_cast<std::ptrdiff_t>(at), end}});
            }
        }
        if (!send_held()) return false;
    }
}

// Hands the held output to the session while it has room. False while some is still held (room
// is awaited) or the session is gone.
bool Connection::send_held() {
    while (!held_.empty()) {
        auto r = events_.try_send(held_.front());
        if (r == SendResult::Gone) {
            held_.clear();
            finish({"channel closed", exit_status(), true});
            return false;
        }
        if (r == SendResult::Full) {
            wait_for_room();
            return false;
        }
        held_.pop_front();
    }
    return true;
}

void Connection::wait_for_room() {
    std::weak_ptr<OwnerThread> thread = owner;
    events_.when_room([thread, self = this] {
        if (auto t = thread.lock()) {
            auto resume = [self] { self->room_came(); };
            t->async_run(std::move(resume), asio::detached);
        }
    });
}

void Connection::room_came() {
    if (ended_ || held_.empty()) return;
    if (send_held()) serve();
}

std::optional<std::uint32_t> Connection::exit_status() {
    if (!ch_ || !ssh_channel_is_closed(ch_)) return last_exit_;
    int st = ssh_channel_get_exit_status(ch_);
    if (st >= 0) last_exit_ = static_cast<std::uint32_t>(st);
    return last_exit_;
}

// A server that ends the shell sends end-of-file or close first; a connection that ends without
// them dropped (the server died or the network went).
Connection::ChannelEnd Connection::terminal_end() {
    if (ssh_channel_is_eof(ch_)) return {"channel closed", exit_status(), true};
    return {"the connection dropped", exit_status(), false};
}

namespace {

// The last events of a session: they may wait for room, but never on the owner thread.
void send_last_events(EventSender events, std::shared_ptr<std::deque<SessionEvent>> last) {
    while (!last->empty()) {
        if (events.try_send(last->front()) == SendResult::Full) {
            events.when_room([events, last] { send_last_events(events, last); });
            return;
        }
        last->pop_front();
    }
}

}  // namespace

void Connection::finish(ChannelEnd end, std::optional<SessionEvent> notice) {
    stop_serving();
    if (!state_->advance(end.clean ? ConnectionState::ClosedClean : ConnectionState::Closed)) return;
    auto last = std::make_shared<std::deque<SessionEvent>>();
    if (notice) last->push_back(std::move(*notice));
    last->push_back(event::Closed{end.reason, end.exit_status, end.clean});
    send_last_events(events_, std::move(last));
}

}  // namespace vrlq::ssh
