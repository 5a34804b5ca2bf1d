#pragma once
// One SSH connection and every libssh object of it, touched only on its owner thread: the
// handshake, the login steps, and the channel users served over it: the session's terminal
// (ssh/terminal_channel.h), forwards, file transfer, remote commands.
#include "proto/prompts.h"
#include "core/owner_thread.h"
#include "proto/launch.h"
#include "proto/profile.h"
#include "proto/session.h"
#include "ssh/algorithms.h"

#include <libssh/libssh.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vrlq::ssh {

// libssh's last error on a session or channel, as one sentence.
std::string libssh_error(void* obj);

// The failure of a command over a connection that has ended (the server dropped it, or the
// session ended by itself), whichever part of the program finds it.
inline constexpr const char* kConnectionClosed = "the connection has closed";

// The bound on the SSH handshake (the connect time-out covers only reaching the server).
inline constexpr long kHandshakeTimeoutSecs = 60;
// The failure of a handshake that took longer, naming the server.
std::string handshake_timed_out(const std::string& host, std::uint16_t port);

// What the handshake agreed on and the key the server showed.
struct Negotiated {
    std::string key_type, key_text, fingerprint;
    bool certificate = false;
    event::Crypto crypto;
};

// Something served over a connection. Every call comes on the connection's owner thread.
class ChannelUser {
public:
    virtual ~ChannelUser() = default;
    // The socket had news, or something was queued: move what can move now, never wait.
    virtual void serve() = 0;
    // The connection is ending: close channels and listeners; no call follows.
    virtual void connection_ended() = 0;
    // Whether serve() would read from the connection now. While the terminal's output waits for
    // room, the socket is watched only for users that read it (else it would stay readable).
    virtual bool reads_connection() const { return true; }
};

// The channel user whose channel is the session itself (the terminal): at most one per
// connection, served before every other user (typing and a close go before bulk), and the one
// that reports the session's end when the connection is lost.
class SessionChannel : public ChannelUser {
public:
    // Whether libssh holds output for the channel now: the socket is read no further before it
    // is served, so that its output never piles up behind a transfer's.
    virtual bool output_waiting() = 0;
    // Whether its output waits for room in the session (nothing reads it, so the socket's silence
    // is not the server's).
    virtual bool output_held() const = 0;
    // Another user found the connection gone: end the session once held output is out.
    virtual void connection_dropped() = 0;
    // The server has not answered a keepalive for `silent`: end the session as lost.
    virtual void server_silent(std::chrono::seconds silent) = 0;
};

// What ended a jump chain under its session: the first hop that lost its own connection says so
// here before the way it carries closes, so that the session's end names that hop. Shared by the
// connections of one chain, each on its own owner thread.
struct ChainEnd {
    std::mutex m;
    std::optional<std::string> reason;
};

// Why a connection ended under its session, from libssh's last error on it: a reset, a time-out,
// or the server closing it. `subject` names who did it ("the server", "the jump host h:22").
std::string connection_lost(ssh_session s, const std::string& subject);

// Requests capture a plain pointer: whoever awaits a request holds the connection, so the last
// reference is never dropped on the owner thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `events`: the session's, for the latency probe's answers.
    explicit Connection(EventSender events);
    ~Connection();

    std::shared_ptr<OwnerThread> owner;

    // Owner thread: the handshake over a socket we connected (taken over even on failure).
    Negotiated handshake(int fd, const LaunchSpec& l, const ClientConfig& c);

    enum class AuthResult { Accepted, Refused, Partial };
    // Owner thread: the "none" method, which asks for the server's methods (and its banner).
    AuthResult none(const std::string& user);
    // Owner thread.
    AuthResult password(const std::string& user, const std::string& pw);

    struct KbdRound {
        AuthResult result = AuthResult::Refused;
        bool info = false;
        std::vector<InteractivePrompt> prompts;
    };
    // Owner thread: starts keyboard-interactive, or sends the answers to the last questions.
    KbdRound kbdint(const std::string& user, const std::optional<std::vector<std::string>>& answers);
    // Owner thread: libssh's result code of a login call as an AuthResult (throws on errors).
    AuthResult auth_result(int rc);
    // Owner thread: the methods the server named in its last answer to a login request, as
    // libssh's SSH_AUTH_METHOD_* bits (after a partial success: those that may come next).
    int methods_left();
    std::optional<std::string> banner();

    // Owner thread: from now on the owner thread polls the socket and serves every channel.
    void start_serving();
    using Clock = std::chrono::steady_clock;
    // Owner thread, at each tick of the latency probe: sends a keepalive when none is out; its
    // answer is taken by serve() like every other packet and reported as a Latency event. With
    // `silence_limit` above zero, a server that has sent nothing for that long since a keepalive
    // went out ends the session as lost. False once the connection is gone or the session ended.
    bool keepalive_tick(Clock::duration silence_limit);

    // Owner thread: the libssh session, for channel users and login steps.
    ssh_session session() const { return s_; }
    // Owner thread: `user` is served from now on, until it is removed or the connection ends.
    // False when the connection has already ended (the user is told at once).
    bool add_user(std::shared_ptr<ChannelUser> user);
    void remove_user(const ChannelUser* user);
    // Owner thread: `channel` carries the session from now on, served first; the connection keeps
    // it until its libssh objects are freed.
    void set_session_channel(std::shared_ptr<SessionChannel> channel);
    // Owner thread: moves what can move on every channel now, never waiting.
    void serve();
    // Any thread: serve every channel soon (after a user queued work from elsewhere).
    void wake();
    // Owner thread: ends every channel user and stops serving.
    void stop_serving();
    // Owner thread: whether the session and the connection still run.
    bool serving() const { return !ended_; }
    // Owner thread: how many packets libssh has taken in so far, whichever call read the socket.
    std::uint64_t packets_taken_in() const { return taken_in_.in_packets; }

    // Before serving: this connection is the jump hop `hop_name` of a chain whose end `end` tells.
    void carry_chain(std::shared_ptr<ChainEnd> end, std::string hop_name);
    // Before serving: this connection runs through the chain whose end `end` tells.
    void run_through_chain(std::shared_ptr<ChainEnd> end) { chain_end_ = std::move(end); }
    // Owner thread: why the chain under this connection ended, when a hop did.
    std::optional<std::string> chain_end_reason();
    // Set before serving; called once, on the owner thread, when the session on this connection
    // has reported its end, so that whoever holds the connection lets it go.
    std::function<void()> on_session_end;

private:
    void free_objects();
    void take_keepalive_answer();

    ssh_session s_ = nullptr;   // owner thread
    ssh_event packets_ = nullptr;  // owner thread, while serving: reads the socket for every channel
    // Owner thread: libssh counts here every packet it takes in, whichever call read the socket.
    ssh_counter_struct taken_in_{};
    int watched_fd_ = -1;       // owner thread
    int fd_ = -1;               // owner thread: the socket handed to libssh, which never closes it
    ino_t fd_inode_ = 0;
    bool ended_ = false;        // owner thread
    std::vector<std::shared_ptr<ChannelUser>> users_;  // owner thread, the session channel first
    std::shared_ptr<SessionChannel> session_;          // owner thread, until the objects are freed
    std::optional<Clock::time_point> keepalive_sent_;  // owner thread: a keepalive is out since then
    // Owner thread: the socket went unread while the keepalive was out (the terminal's output
    // waited for the page), so its round trip would measure the page, not the network.
    bool keepalive_spanned_hold_ = false;
    Clock::time_point last_heard_ = Clock::now();       // owner thread: the socket last had news
    std::atomic<bool> wake_pending_ = false;  // a serve asked for by wake() has not started yet
    std::shared_ptr<ChainEnd> chain_end_;  // through a jump chain, or carrying one
    std::string hop_name_;                 // a jump hop: its host and port
    EventSender events_;
};

}  // namespace vrlq::ssh
