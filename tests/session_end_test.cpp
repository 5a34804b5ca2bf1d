// How sessions end when their peer or link fails under them, through the bridge host: each end is
// shown "closed" with one red line that names the loss, and lets its connections go while the tab
// stays (no session_close is sent until the end). Real peers: socat, busybox telnetd, OpenSSH's
// sshd, a link in a network namespace of the test's own that goes down.
#include "tests/support/login_sshd.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

using namespace vrlq;
using namespace vrlq::test;

namespace {

using namespace std::chrono_literals;

// Waits until sshd serves no login (its listener has no child left); false at the deadline.
bool no_login_left(const LoginSshd& sshd, std::chrono::seconds deadline = 20s) {
    for (auto until = std::chrono::steady_clock::now() + deadline; !descendants_of(sshd.pid).empty();) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);  // polling a condition, with a deadline
    }
    return true;
}

// Kills every login sshd serves, as a server that crashes does.
void kill_logins(const LoginSshd& sshd) {
    for (pid_t p : descendants_of(sshd.pid)) ::kill(p, SIGKILL);
}

// Waits for the session's end state, and for `last_line` (the red line an end that was not clean
// closes the tab with): the pump sends it in the last batch after the state, and a command's answer
// can come between the two. Then a round trip, so that a line told twice would have arrived too.
std::string end_of(BridgeProcess& bridge, const std::string& id, std::uint32_t channel, const std::string& state,
                   const std::string& last_line = {}) {
    bridge.wait_event("session_state", state_of(id, state));
    if (!last_line.empty()) wait_for_text(bridge, channel, last_line);
    bridge.call("local_shells");
    return bridge.channel(channel);
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A network of the test's own: the test's thread moves into a new network namespace that holds
// only loopback, so every peer and the bridge host it starts run there; taking that loopback down
// kills every link at once, as a pulled cable would, and TCP gives up after a few retries. Nothing
// leaves the machine, and the test's thread returns to its namespace at the end.
class DeadLink {
public:
    DeadLink() : home_ns_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
        if (home_ns_ < 0 || ::unshare(CLONE_NEWNET) != 0)
            throw std::runtime_error(std::string("network namespace: ") + std::strerror(errno));
        for (std::string step : {"ip link set lo up", "sysctl -q -w net.ipv4.tcp_retries2=3"})
            if (run(step + " 2>&1").status != 0) throw std::runtime_error("network namespace: `" + step + "` failed");
    }
    ~DeadLink() {
        (void)::setns(home_ns_, CLONE_NEWNET);
        ::close(home_ns_);
    }
    DeadLink(const DeadLink&) = delete;
    DeadLink& operator=(const DeadLink&) = delete;
    void go_down() { EXPECT_EQ(run("ip link set lo down").status, 0); }

private:
    int home_ns_;
};

}  // namespace

// A raw peer that resets the connection: "closed", and one red line that says so.
TEST(SessionEnd, APeerThatResetsIsNamed) {
    ScriptedPeer peer;
    BridgeProcess bridge;
    ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("raw", "127.0.0.1", peer.port()), 1)), Json({{"ok", "s1"}}));
    peer.accept();
    peer.send(std::string("before"));
    wait_for_text(bridge, 1, "before");
    peer.reset();
    const std::string reset = "\x1b[31m[raw] the server reset the connection\x1b[0m\r\n";
    std::string shown = end_of(bridge, "s1", 1, "closed", reset);
    EXPECT_EQ(count_of(shown, reset), 1u) << shown;
    EXPECT_EQ(bridge.call("session_close", {{"id", "s1"}}), Json({{"ok", nullptr}}));
}

// The peer's link goes dead under raw, Telnet and SSH sessions with something to send: each ends
// "closed" once TCP gives up, with one red line that says the connection was lost.
TEST(SessionEnd, ADeadLinkIsNamedForEveryNetworkTransport) {
    DeadLink link;
    TempDir dir;
    EchoServer echo("127.0.0.1");
    std::uint16_t telnetd_port = free_port();
    Child telnetd({program_path("busybox"), "telnetd", "-F", "-b", "127.0.0.1:" + std::to_string(telnetd_port), "-l", "/bin/sh"},
                  dir / "telnetd.log", {{"HOME", dir.path().string()}});
    LoginSshd sshd;
    ASSERT_TRUE(wait_for_port("127.0.0.1", telnetd_port));
    Home home;
    BridgeProcess bridge({}, home.env());
    // No TCP keepalives and no SSH keepalive: the end comes from the data never acknowledged.
    const std::map<std::string, Json> quiet = {{"tcp_keepalives", false}, {"keepalive_secs", 0}};
    ASSERT_EQ(open_saved(bridge, "raw", "127.0.0.1", echo.port(), quiet, 1), Json({{"ok", "s1"}}));
    ASSERT_EQ(open_saved(bridge, "telnet", "127.0.0.1", telnetd_port, quiet, 2), Json({{"ok", "s2"}}));
    ASSERT_EQ(open_saved(bridge, "ssh", "127.0.0.1", sshd.port, quiet, 3), Json({{"ok", "s3"}}));
    bridge.call("session_write", {{"id", "s1"}, {"data", "up"}});
    wait_for_text(bridge, 1, "up");
    bridge.call("session_write", {{"id", "s2"}, {"data", "echo \"TEL\"\"NET\"\r"}});
    wait_for_text(bridge, 2, "TELNET");
    bridge.call("session_write", {{"id", "s3"}, {"data", "echo \"S\"\"SH\"\n"}});
    wait_for_text(bridge, 3, "SSH");

    link.go_down();
    struct Case {
        const char* id;
        std::uint32_t channel;
        const char* line;
    };
    for (Case c : {Case{"s1", 1, "\x1b[31m[raw] the connection was lost: "},
                   Case{"s2", 2, "\x1b[31m[telnet] the connection was lost: "},
                   Case{"s3", 3, "\x1b[31m[ssh] the connection was lost: "}})
        bridge.call("session_write", {{"id", c.id}, {"data", "x"}});
    bridge.timeout = 120s;  // TCP's few retries take seconds; the system's own would take a quarter of an hour
    for (Case c : {Case{"s1", 1, "\x1b[31m[raw] the connection was lost: "},
                   Case{"s2", 2, "\x1b[31m[telnet] the connection was lost: "},
                   Case{"s3", 3, "\x1b[31m[ssh] the connection was lost: "}}) {
        SCOPED_TRACE(c.id);
        std::string shown = end_of(bridge, c.id, c.channel, "closed", c.line);
        EXPECT_EQ(count_of(shown, c.line), 1u) << shown;
        EXPECT_EQ(count_of(shown, "\x1b[31m"), 1u) << "one line: " << shown;
    }
}

// An SSH session ended by `exit` while its tab stays (close-on-exit "never"): the server keeps no
// login for it. A clean end says nothing new.
TEST(SessionEnd, AnSshSessionThatExitedKeepsNoConnection) {
    LoginSshd sshd;
    Home home;
    BridgeProcess bridge({}, home.env());
    ASSERT_EQ(open_saved(bridge, "ssh", "127.0.0.1", sshd.port, {}, 1), Json({{"ok", "s1"}}));
    bridge.call("session_write", {{"id", "s1"}, {"data", "echo \"LOGGED\"\"IN\"\n"}});
    wait_for_text(bridge, 1, "LOGGEDIN");
    EXPECT_FALSE(descendants_of(sshd.pid).empty());
    bridge.call("session_write", {{"id", "s1"}, {"data", "exit\n"}});
    std::string shown = end_of(bridge, "s1", 1, "closed_clean");
    EXPECT_EQ(shown.find("\x1b[31m"), std::string::npos) << shown;
    EXPECT_TRUE(no_login_left(sshd)) << "the connection stayed while the tab is open";
    EXPECT_EQ(bridge.call("session_write", {{"id", "s1"}, {"data", "x"}}), Json({{"err", "session is closed"}}));
    EXPECT_EQ(bridge.call("session_close", {{"id", "s1"}}), Json({{"ok", nullptr}}));
}

// A chain whose last jump host dies: the end names it, and the first jump host keeps no login
// while the tab stays. Then a chain whose target dies: the same for its one jump host.
TEST(SessionEnd, AJumpChainThatBreaksKeepsNoLoginOnItsJumpHosts) {
    LoginSshd hop1, hop2, target;
    Home home;
    BridgeProcess bridge({}, home.env());
    auto jumps = [](std::initializer_list<const LoginSshd*> hops) {
        std::string text;
        for (auto* h : hops) text += (text.empty() ? "" : ", ") + std::string(kUser) + "@127.0.0.1:" + std::to_string(h->port);
        return text;
    };
    ASSERT_EQ(open_saved(bridge, "ssh", "127.0.0.1", target.port, {{"jump_hosts", jumps({&hop1, &hop2})}}, 1),
              Json({{"ok", "s1"}}));
    bridge.call("session_write", {{"id", "s1"}, {"data", "echo \"THRO\"\"UGH\"\n"}});
    wait_for_text(bridge, 1, "THROUGH");
    kill_logins(hop2);
    const std::string hop_lost = "\x1b[31m[ssh] the jump host 127.0.0.1:" + std::to_string(hop2.port) + " ";
    std::string shown = end_of(bridge, "s1", 1, "closed", hop_lost);
    EXPECT_EQ(count_of(shown, hop_lost), 1u) << shown;
    EXPECT_TRUE(no_login_left(hop1)) << "the first jump host still serves the broken chain";

    ASSERT_EQ(open_saved(bridge, "ssh", "127.0.0.1", target.port, {{"jump_hosts", jumps({&hop1})}}, 2),
              Json({{"ok", "s2"}}));
    bridge.call("session_write", {{"id", "s2"}, {"data", "echo \"THRO\"\"UGH\"\n"}});
    wait_for_text(bridge, 2, "THROUGH");
    kill_logins(target);
    const std::string target_lost = "\x1b[31m[ssh] the server closed the connection";
    shown = end_of(bridge, "s2", 2, "closed", target_lost);
    EXPECT_EQ(count_of(shown, target_lost), 1u) << shown;
    EXPECT_TRUE(no_login_left(hop1)) << "the jump host still serves a session whose target died";
    for (const char* id : {"s1", "s2"}) EXPECT_EQ(bridge.call("session_close", {{"id", id}}), Json({{"ok", nullptr}}));
}

namespace {

// Waits until one of the processes serving sshd's logins is `command`; false at the deadline.
bool login_runs(const LoginSshd& sshd, const std::string& command, std::chrono::seconds deadline = 20s) {
    for (auto until = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < until;) {
        for (pid_t p : descendants_of(sshd.pid))
            if (read_file("/proc/" + std::to_string(p) + "/comm") == command + "\n") return true;
        std::this_thread::sleep_for(50ms);  // polling a condition, with a deadline
    }
    return false;
}

}  // namespace

// Without a terminal, Ctrl+C reaches the remote program as the channel's interrupt signal: a long
// command ends, and the shell goes on (as with OpenSSH's client, whose ^C ends it).
TEST(SessionEnd, CtrlCWithoutATerminalInterruptsTheRunningCommand) {
    LoginSshd sshd("ed25519", kPasswordLogin, "PermitTTY no\n");
    Home home;
    BridgeProcess bridge({}, home.env());
    ASSERT_EQ(open_saved(bridge, "ssh", "127.0.0.1", sshd.port, {}, 1), Json({{"ok", "s1"}}));
    wait_for_text(bridge, 1, "PTY allocation request failed");
    // The shell catches the interrupt, so that it goes on after the command.
    bridge.call("session_write", {{"id", "s1"}, {"data", "trap 'echo CAU\"\"GHT' INT; sleep 600; echo AFTER\"\"SLEEP\r"}});
    ASSERT_TRUE(login_runs(sshd, "sleep"));
    bridge.call("session_write", {{"id", "s1"}, {"data", "\x03"}});
    bridge.timeout = 60s;  // the command alone would run for ten minutes
    std::string shown = wait_for_text(bridge, 1, "AFTERSLEEP");
    EXPECT_NE(shown.find("^C\r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("CAUGHT"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("did not take the interrupt"), std::string::npos) << shown;
    bridge.call("session_write", {{"id", "s1"}, {"data", "exit\r"}});
    bridge.wait_event("session_state", state_of("s1", "closed_clean"));
    bridge.call("session_close", {{"id", "s1"}});
}
