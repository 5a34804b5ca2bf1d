#pragma once
// One SSH connection and every libssh object of it, touched only on its owner thread: the
// handshake, the login steps, the terminal channel, and whatever else is served over the same
// connection (forwards, file transfer, remote commands) as channel users.
#include "proto/prompts.h"
#include "core/owner_thread.h"
#include "proto/launch.h"
#include "proto/profile.h"
#include "proto/session.h"
#include "ssh/algorithms.h"
#include "ssh/cooked_input.h"

#include <libssh/libssh.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vrlq::ssh {

// libssh's last error on a session or channel, as one sentence.
std::string libssh_error(void* obj);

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

// Something served over a connection beside the terminal channel. Every call comes on the
// connection's owner thread.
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

// Requests capture a plain pointer: whoever awaits a request holds the connection, so the last
// reference is never dropped on the owner thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(EventSender events, std::shared_ptr<ConnectionStateCell> state);
    ~Connection();

    std::shared_ptr<OwnerThread> owner;

    // Owner thread: the handshake over a socket we connected (taken over even on failure).
    Negotiated handshake(int fd, const LaunchSpec& l, const ClientConfig& c);

    enum class AuthResult { Accepted, Refused, Partial };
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
    std::optional<std::string> banner();

    struct OpenedChannel {
        std::vector<std::string> diagnostics;  // for the log
        // The server refused the pseudo-terminal: the session goes on without one, and typing is
        // echoed and edited here (CookedInput).
        bool terminal_refused = false;
    };
    // Owner thread: the session channel with its requests.
    // `before_start` runs on the channel after the pseudo-terminal request (X11 forwarding).
    OpenedChannel open_channel(const LaunchSpec& l, const ResolvedProfile& s,
                               const std::function<void(ssh_channel)>& before_start = {});
    // Owner thread: from now on the owner thread polls the socket and serves every channel.
    void start_serving();
    using Clock = std::chrono::steady_clock;
    // Owner thread, at each tick of the latency probe: sends a keepalive when none is out; its
    // answer is taken by serve() like every other packet and reported as a Latency event. With
    // `silence_limit` above zero, a server that has sent nothing for that long since a keepalive
    // went out ends the session as lost. False once the connection is gone or the session ended.
    bool keepalive_tick(Clock::duration silence_limit);
    // Owner thread.
    void queue_input(std::vector<std::uint8_t> data);
    void resize(std::uint16_t cols, std::uint16_t rows);
    // Owner thread: sends end-of-file, ends every channel user and stops serving; the caller
    // reports the close.
    void close_channel();

    // Owner thread: the libssh session, for channel users and login steps.
    ssh_session session() const { return s_; }
    // Owner thread: `user` is served from now on, until it is removed or the connection ends.
    // False when the connection has already ended (the user is told at once).
    bool add_user(std::shared_ptr<ChannelUser> user);
    void remove_user(const ChannelUser* user);
    // Any thread: serve every channel soon (after a user queued work from elsewhere).
    void wake();
    // Owner thread: whether the terminal channel and the connection still run.
    bool serving() const { return !ended_; }

private:
    struct ChannelEnd {
        std::string reason = "channel closed";
        std::optional<std::uint32_t> exit_status;
        bool clean = true;
    };

    void free_objects();
    void stop_serving();
    void serve();
    bool drain_output();
    bool send_held();
    void wait_for_room();
    void room_came();
    std::optional<std::uint32_t> exit_status();
    ChannelEnd terminal_end();
    // Ends the session; `notice` (a line for the terminal) goes just before the Closed event.
    void finish(ChannelEnd end, std::optional<SessionEvent> notice = std::nullopt);
    void take_keepalive_answer();

    ssh_session s_ = nullptr;   // owner thread
    ssh_channel ch_ = nullptr;  // owner thread
    ssh_event packets_ = nullptr;  // owner thread, while serving: reads the socket for every channel
    int watched_fd_ = -1;       // owner thread
    int fd_ = -1;               // owner thread: the socket handed to libssh, which never closes it
    ino_t fd_inode_ = 0;
    bool ended_ = false;        // owner thread
    std::vector<std::uint8_t> input_;  // owner thread: keystrokes not yet taken by the channel
    bool terminal_ = false;     // owner thread: the channel has a pseudo-terminal
    std::optional<CookedInput> cooked_;  // owner thread: set when the server refused the terminal
    bool eof_after_input_ = false;       // owner thread: end of input typed, sent once input_ is out
    std::deque<SessionEvent> held_;  // owner thread: output waiting for room in the session
    std::optional<std::uint32_t> last_exit_;
    std::vector<std::shared_ptr<ChannelUser>> users_;  // owner thread
    std::optional<Clock::time_point> keepalive_sent_;  // owner thread: a keepalive is out since then
    Clock::time_point last_heard_ = Clock::now();       // owner thread: the socket last had news
    std::atomic<bool> wake_pending_ = false;  // a serve asked for by wake() has not started yet
    EventSender events_;
    std::shared_ptr<ConnectionStateCell> state_;
};

}  // namespace vrlq::ssh
