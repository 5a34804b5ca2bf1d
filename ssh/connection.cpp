#include "ssh/connection.h"

#include "core/text.h"

#include <libssh/server.h>  // ssh_send_keepalive
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <future>

namespace vrlq::ssh {

namespace {

// How many times one serve polls the socket while it has something (libssh reads 4 KiB each time,
// and up to twice more while it looks for terminal output).
constexpr int kSocketPiecesPerServe = 24;

// After the terminal took output, the socket is looked at again only this much later: a flood
// then comes in a few large reads instead of one wake-up per packet at each end (the server's
// sshd spent about half again as much CPU per byte when it woke this thread for every packet).
// Typing is not held up: keystrokes go out at once, and an echo waits only when it comes within
// this time of the output before it. At 500 µs this thread still woke about every 30 KB of a cat on
// loopback; 1 ms took a fifth of the bridge host's context switches and about 7% of its CPU, and
// longer gave nothing more (and began to slow the cat).
constexpr auto kFloodGather = std::chrono::milliseconds(1);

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

std::string connection_lost(ssh_session s, const std::string& subject) {
    std::string what = s ? libssh_error(s) : std::string();
    for (std::errc e : {std::errc::connection_reset, std::errc::broken_pipe, std::errc::timed_out})
        if (what.find(std::make_error_code(e).message()) != std::string::npos) {
            if (e == std::errc::timed_out) return "the connection was lost: " + subject + " stopped answering";
            return subject + " reset the connection";
        }
    // libssh's word for the end of the stream.
    if (what.find("disconnected") != std::string::npos) return subject + " closed the connection";
    return "the connection was lost: " + what;
}

void Connection::carry_chain(std::shared_ptr<ChainEnd> end, std::string hop_name) {
    chain_end_ = std::move(end);
    hop_name_ = std::move(hop_name);
}

std::optional<std::string> Connection::chain_end_reason() {
    if (!chain_end_) return std::nullopt;
    std::lock_guard lk(chain_end_->m);
    return chain_end_->reason;
}

Connection::Connection(EventSender events) : owner(std::make_shared<OwnerThread>()), events_(std::move(events)) {}

Connection::~Connection() {
    // Waited on with a plain promise: completing an asio future would start asio's own thread pool
    // the first time, threads the host then keeps for good.
    std::promise<void> released;
    auto done = released.get_future();
    owner->run_detached([this, released = std::move(released)]() mutable {
        free_objects();
        released.set_value();
    });
    done.wait();  // also ends if the request is dropped because the thread already stopped
    owner->shutdown();
}

// Owner thread: the handshake over a socket we connected.
Negotiated Connection::handshake(int fd, const LaunchSpec& l, const ClientConfig& c) {
    s_ = ssh_new();
    if (!s_) {
        ::close(fd);
        throw SessionError::connect("the SSH library could not start a session");
    }
    ssh_set_counters(s_, nullptr, &taken_in_);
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
Connection::AuthResult Connection::none(const std::string& user) { return auth_result(ssh_userauth_none(s_, user.c_str())); }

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
    if (session_ && session_->output_held()) {
        last_heard_ = now;  // the silence is not the server's
        if (keepalive_sent_) keepalive_spanned_hold_ = true;
    }
    if (keepalive_sent_) {
        auto silent = now - std::max(last_heard_, *keepalive_sent_);
        if (silence_limit > Clock::duration::zero() && silent >= silence_limit) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(silent);
            if (session_) session_->server_silent(secs);
            else stop_serving();
            return false;
        }
        return true;  // libssh keeps one global request at a time: the last one is still out
    }
    keepalive_sent_ = now;
    keepalive_spanned_hold_ = session_ && session_->output_held();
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
    if (keepalive_spanned_hold_) return;  // not a figure of the network
    SessionEvent ev = event::Latency{static_cast<std::uint64_t>(took.count())};
    (void)events_.try_send(ev);  // a round trip the session has no room for is not worth a wait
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

void Connection::set_session_channel(std::shared_ptr<SessionChannel> channel) {
    session_ = channel;
    if (!ended_) users_.insert(users_.begin(), std::move(channel));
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

int Connection::methods_left() { return ssh_userauth_list(s_, nullptr); }

void Connection::free_objects() {
    stop_serving();
    session_.reset();  // frees the terminal's channel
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

// Owner thread: takes in what the socket holds, serves the channel users (the session channel
// first), and notices the end. Never waits: output the session has no room for stays in libssh
// (whose window then holds the server back) until the pump makes room.
void Connection::serve() {
    if (ended_ || !s_) return;
    if (users_.empty()) return;  // nothing to serve yet (a jump hop before its tunnel)
    // Take what the socket holds for every channel first: a channel past its end-of-file no longer
    // reads the socket itself when it is read (its close, exit status and window adjustments).
    // libssh takes at most 4 KiB per poll, so take several pieces per wake (for file transfers),
    // though no more than about one large SFTP packet's worth, and only while the terminal has no
    // output waiting: the terminal's turn stays short, and its output never piles up in libssh.
    // What the socket did not take at once goes first. The flush reads the socket as well: after
    // the users were served, what it took in (a window adjustment, a channel's data) would wait
    // in libssh, the socket empty, until some later event.
    if (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) ssh_blocking_flush(s_, 0);
    bool terminal_output = false;
    for (int piece = 0; packets_ && piece < kSocketPiecesPerServe; ++piece) {
        if (ssh_event_dopoll(packets_, 0) != SSH_OK) break;
        if (session_ && session_->output_waiting()) {
            terminal_output = true;
            break;
        }
    }
    if (keepalive_sent_ && packets_) take_keepalive_answer();
    // A jump hop that lost its connection says so before the way it carries closes.
    if (!hop_name_.empty() && !ssh_is_connected(s_)) {
        std::lock_guard lk(chain_end_->m);
        if (!chain_end_->reason) chain_end_->reason = connection_lost(s_, "the jump host " + hop_name_);
    }
    // A user's libssh call may read the socket too (a channel open waiting for its answer, a read
    // of an empty channel) and take in what belongs to a user served before it. Then the socket
    // may be empty, and that user would wait for the next event (the 10 s probe): serve again.
    // The session channel, served first, reads again what its own calls took in (every user
    // after it is served anyway): during a flood its reads take in packets on every serve, and a
    // serve again for each would undo the flood's gathering (kFloodGather).
    auto packets_before_users = taken_in_.in_packets;
    auto users = users_;  // a user may remove itself while it is served
    for (auto& u : users) {
        if (ended_) return;
        u->serve();
        if (u == session_) packets_before_users = taken_in_.in_packets;
    }
    if (ended_) return;
    if (taken_in_.in_packets != packets_before_users) wake();
    if (!ssh_is_connected(s_)) {
        // A channel user found the connection gone (its write failed), and no socket is left to
        // wake this one: end now, or once held terminal output has found room.
        if (!session_) return stop_serving();
        return session_->connection_dropped();
    }
    // While terminal output waits for room and nothing else is served, nothing reads the socket.
    bool users_read = std::any_of(users_.begin(), users_.end(), [](const auto& u) { return u->reads_connection(); });
    short events = session_ && session_->output_held() && !users_read ? 0 : POLLIN;
    if (keepalive_sent_ && !(events & POLLIN)) keepalive_spanned_hold_ = true;
    if (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) events |= POLLOUT;  // flushed at the next serve
    int fd = ssh_get_fd(s_);
    if (fd >= 0 && events) {
        watched_fd_ = fd;
        auto not_before = terminal_output && events == POLLIN ? Clock::now() + kFloodGather : Clock::time_point{};
        owner->watch(
            fd, events,
            [this](short ready) {
                if (ready & POLLIN) last_heard_ = Clock::now();
                serve();
            },
            not_before);
    } else if (watched_fd_ >= 0) {
        owner->unwatch(watched_fd_);
        watched_fd_ = -1;
    }
}

}  // namespace vrlq::ssh
