#pragma once
// Drives a real vrlq-bridge-host process over its JSON-lines protocol, as the page would.
#include "core/json.h"
#include "tests/support/temp_dir.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vrlq::test {

// The longest pause a stream of data through a session may show: a stream held until the
// connection's 10 s latency probe wakes it pauses for seconds more than this, and a loaded machine
// (two cores, the sanitizers, other tests) pauses for less (measured up to 1.9 s).
inline constexpr std::chrono::seconds kNoProbeWait{5};

class BridgeProcess {
public:
    // Starts the host with XDG_DATA_HOME set to `data_home` (a fresh temporary directory when
    // empty) and the extra environment given; HOME is a fresh temporary directory unless `env`
    // names one, so no shell the host starts reads this machine's start-up files; `launcher` (a program and its arguments, such as
    // prlimit with a limit) runs the host when given; its standard error goes to `stderr_file`
    // when given.
    explicit BridgeProcess(std::string data_home = {}, std::map<std::string, std::string> env = {},
                           std::vector<std::string> launcher = {}, std::string stderr_file = {});
    ~BridgeProcess();
    BridgeProcess(const BridgeProcess&) = delete;

    // Sends a call and waits for its answer: {"ok": …} or {"err": "…"}. Events and channel
    // messages that arrive meanwhile are kept (events(), channel()).
    Json call(const std::string& cmd, Json args = Json::object());
    // Sends a call without waiting; returns its id.
    std::int64_t send(const std::string& cmd, Json args = Json::object());
    // Waits for the answer to an earlier send.
    Json wait_answer(std::int64_t id);
    // Whether the answer to call `id` has arrived (and not been taken yet).
    bool answered(std::int64_t id) const { return answers_.count(id) > 0; }
    void send_line(const std::string& line);
    // The next line of output of any kind.
    Json read_line();

    // Waits until an event of this name arrives whose payload matches `pred`; returns it.
    template <class Pred>
    Json wait_event(const std::string& name, Pred pred) {
        for (;;) {
            for (auto it = events_.begin(); it != events_.end(); ++it)
                if ((*it)["event"] == name && pred((*it)["payload"])) {
                    Json e = (*it)["payload"];
                    events_.erase(it);
                    return e;
                }
            absorb(read_line());
        }
    }
    // Reads output until the channel has received at least `n` bytes.
    const std::string& wait_channel_bytes(std::uint32_t channel, std::size_t n);
    const std::string& channel(std::uint32_t id) { return channels_[id]; }
    // What a channel received since the last take; it is then forgotten (for long streams).
    std::string take_channel(std::uint32_t id) { return std::exchange(channels_[id], {}); }
    // Reads one line of output of any kind and keeps what it carries.
    void pump() { absorb(read_line()); }
    // The same for a line that arrives before `deadline` (at once when it has passed: a line
    // already there); false when none did.
    bool pump_before(std::chrono::steady_clock::time_point deadline);
    std::deque<Json>& events() { return events_; }

    // Closes standard input and returns the exit status.
    int finish();
    // Closes standard input and reads every line the host writes until it ends its output (within
    // `timeout`), the lines read earlier but not yet taken included; then finish() gives the status.
    std::vector<Json> end_input();
    const std::string& data_home() const { return data_home_; }
    pid_t pid() const { return pid_; }

    std::chrono::seconds timeout{60};  // guard against a hung host, not a timing check

private:
    void absorb(Json line);
    std::optional<Json> read_line_before(std::chrono::steady_clock::time_point deadline);

    std::optional<TempDir> own_home_;
    std::optional<TempDir> own_user_home_;
    std::string data_home_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
    std::int64_t next_id_ = 1;
    std::map<std::int64_t, Json> answers_;
    std::deque<Json> events_;
    std::map<std::uint32_t, std::string> channels_;
};

// The descriptors of process `pid` from 3 up that a program it starts would inherit (those without
// close-on-exec), as "fd -> what it leads to".
std::vector<std::string> descriptors_kept_across_exec(pid_t pid);

}  // namespace vrlq::test
