#pragma once
// The terminal of an SSH session: the session channel with its requests (environment, agent
// forwarding, the pseudo-terminal, the shell or command), typing sent to it, its output handed to
// the session with flow control, and the session's end. A channel user of its connection, served
// on the connection's owner thread before every other user.
#include "proto/launch.h"
#include "proto/profile.h"
#include "ssh/connection.h"
#include "ssh/cooked_input.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vrlq::ssh {

class TerminalChannel final : public SessionChannel, public std::enable_shared_from_this<TerminalChannel> {
public:
    struct Opened {
        TerminalChannel* channel = nullptr;    // owned by the connection
        std::vector<std::string> diagnostics;  // for the log
        // The server refused the pseudo-terminal: the session goes on without one, and typing is
        // echoed and edited here (CookedInput).
        bool terminal_refused = false;
    };

    // Owner thread: opens the session channel with its requests and makes it the connection's
    // session channel, kept until the connection is freed (a channel that fails is freed at once).
    // Unknown terminal modes of the settings are told in the tab before the pseudo-terminal
    // request; `before_start` runs on the channel after it (X11 forwarding).
    // Output flows once the connection starts serving; `settings` are the session's resolved
    // profile, `events` and `state` the session's.
    static Opened open(Connection& c, const LaunchSpec& l, const ResolvedProfile& settings, EventSender events,
                       std::shared_ptr<ConnectionStateCell> state,
                       const std::function<void(ssh_channel)>& before_start = {});

    TerminalChannel(Connection& c, EventSender events, std::shared_ptr<ConnectionStateCell> state);
    ~TerminalChannel() override;

    // Owner thread.
    void queue_input(std::vector<std::uint8_t> data);
    void resize(std::uint16_t cols, std::uint16_t rows);
    // Owner thread: sends end-of-file and closes the channel, and stops the connection; the caller
    // reports the close.
    void close();

    // SessionChannel, on the owner thread.
    void serve() override;
    void connection_ended() override {}  // the channel stays until the connection frees it
    bool reads_connection() const override { return held_.empty(); }
    bool output_waiting() override;
    bool output_held() const override { return !held_.empty(); }
    void connection_dropped() override;
    void server_silent(std::chrono::seconds silent) override;

private:
    struct End {
        std::string reason = "channel closed";
        std::optional<std::uint32_t> exit_status;
        bool clean = true;
    };

    void interrupt();
    bool drain_output();
    bool send_held();
    void wait_for_room();
    void room_came();
    std::optional<std::uint32_t> exit_status();
    End terminal_end();
    // Ends the session (its output pump says why when the end was not clean), and lets whoever
    // holds the connection know.
    void finish(End end);

    Connection& c_;
    ssh_channel ch_ = nullptr;
    std::vector<std::uint8_t> input_;    // keystrokes not yet taken by the channel
    bool terminal_ = false;              // the channel has a pseudo-terminal
    std::optional<CookedInput> cooked_;  // set when the server refused the terminal
    bool eof_after_input_ = false;       // end of input typed, sent once input_ is out
    bool interrupt_refused_ = false;     // said once
    std::deque<SessionEvent> held_;      // output waiting for room in the session
    std::optional<std::uint32_t> last_exit_;
    EventSender events_;
    std::shared_ptr<ConnectionStateCell> state_;
};

}  // namespace vrlq::ssh
