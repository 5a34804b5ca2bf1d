// SSH sessions as real servers and links treat them: accounts that get no terminal, links that go
// dead under a session, servers that take the connection and never speak, and tabs closed while
// they connect. OpenSSH's sshd on loopback, reached directly or through a relay of the test's.
#include "tests/support/login_sshd.h"
#include "tests/support/relay.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace vrlq;
using namespace vrlq::test;

namespace {

using namespace std::chrono_literals;

// A key pair made for one test, and the authorized_keys line that lets it in with `options`.
struct LoginKey {
    TempDir dir;
    std::filesystem::path path = dir / "id_ed25519";
    LoginKey() { EXPECT_EQ(run("ssh-keygen -q -t ed25519 -N '' -f " + path.string()).status, 0); }
    std::string authorized_line(const std::string& options) const {
        return (options.empty() ? "" : options + " ") + read_file(path.string() + ".pub");
    }
};

// The server's login lines for a key in `authorized_keys` (password logins off).
std::string key_login(const std::filesystem::path& authorized_keys) {
    return "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
           "AuthorizedKeysFile " + authorized_keys.string() + "\n";
}

}  // namespace

// A server that refuses the terminal still runs the shell: the session goes on with a notice,
// echoes and edits typing here and sends whole lines, so a shell is usable.
TEST(SshWithoutTerminal, RefusedTerminalsLeaveAUsableShell) {
    struct Case {
        const char* name;
        const char* key_options;  // nullptr: a password login on a server with PermitTTY no
    };
    for (Case c : {Case{"PermitTTY no", nullptr}, Case{"a no-pty key", "no-pty"}, Case{"a restrict key", "restrict"}}) {
        SCOPED_TRACE(c.name);
        LoginKey key;
        TempDir keys;
        std::ofstream(keys / "authorized_keys") << key.authorized_line(c.key_options ? c.key_options : "");
        // sshd reads it as the login user.
        std::filesystem::permissions(keys.path(), std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                     std::filesystem::perm_options::add);
        std::filesystem::permissions(keys / "authorized_keys", std::filesystem::perms::others_read,
                                     std::filesystem::perm_options::add);
        std::optional<LoginSshd> sshd;
        if (c.key_options)
            sshd.emplace("ed25519", key_login(keys / "authorized_keys"));
        else
            sshd.emplace("ed25519", kPasswordLogin, "PermitTTY no\n");
        Home home;
        home.trust(sshd->port, *sshd);
        BridgeProcess bridge({}, home.env());
        Json spec = spec_for(*sshd);
        if (c.key_options) {
            spec["auth"] = "key";
            spec["keyPath"] = key.path.string();
        }
        Json opened = open_answering(bridge, spec, 1, kPassword);
        ASSERT_EQ(opened, Json({{"ok", "s1"}}));
        wait_for_text(bridge, 1, "PTY allocation request failed");
        // Resizing a session without a terminal is no fault.
        EXPECT_EQ(bridge.call("session_resize", {{"id", "s1"}, {"cols", 100}, {"rows", 30}}), Json({{"ok", nullptr}}));
        // Typed with a mistake mended by Backspace, then Enter (CR, as the terminal sends it).
        bridge.call("session_write", {{"id", "s1"}, {"data", "ttx\x7fy\r"}});
        std::string shown = wait_for_text(bridge, 1, "not a tty");
        EXPECT_NE(shown.find("ttx\b \by\r\n"), std::string::npos) << "the typing is echoed as it is edited";
        bridge.call("session_write", {{"id", "s1"}, {"data", "exit\r"}});
        bridge.wait_event("session_state", state_of("s1", "closed_clean"));
        bridge.call("session_close", {{"id", "s1"}});
    }
}

// A forced command that ends: its output, then a clean end.
TEST(SshWithoutTerminal, AForcedCommandThatExitsEndsTheSessionCleanly) {
    LoginSshd sshd("ed25519", kPasswordLogin, "PermitTTY no\nForceCommand echo forced-output-here\n");
    Home home;
    home.trust(sshd.port, sshd);
    BridgeProcess bridge({}, home.env());
    ASSERT_EQ(open_answering(bridge, spec_for(sshd), 1, kPassword), Json({{"ok", "s1"}}));
    bridge.wait_event("session_state", state_of("s1", "closed_clean"));
    wait_for_text(bridge, 1, "forced-output-here");
    bridge.call("session_close", {{"id", "s1"}});
}

namespace {

// A port that takes connections (the kernel completes them) and never says a word.
struct SilentServer {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    SilentServer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener, 8), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(listener); }
    // The next connection a client made.
    int take() { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
    // Waits until the client has closed connection `c` (taken by take()); false at the deadline.
    static bool hung_up(int c, std::chrono::seconds deadline = 10s) {
        auto until = std::chrono::steady_clock::now() + deadline;
        char b[512];
        ssize_t got = 1;
        while (got > 0 && std::chrono::steady_clock::now() < until) {  // what it said first (a greeting) is skipped
            pollfd p{c, POLLIN, 0};
            got = ::poll(&p, 1, 100) == 1 ? ::recv(c, b, sizeof b, 0) : 1;
        }
        ::close(c);
        return got == 0;
    }
};

int threads_of(pid_t pid) {
    int n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Waits until the host runs no more threads than `baseline`; false at the deadline.
bool threads_back_to(const BridgeProcess& bridge, int baseline) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; threads_of(bridge.pid()) > baseline;) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The id the back end gave the session opened on `channel`, from its first "connecting".
std::string id_while_connecting(BridgeProcess& bridge, int channel) {
    Json p = bridge.wait_event("session_state", [&](const Json& p) {
        return p.value("channel", "") == "__CHANNEL__:" + std::to_string(channel);
    });
    EXPECT_EQ(p["state"], "connecting");
    return p["id"];
}

const Json kClosedWhileConnecting = {{"err", "connection failed: the session was closed while it was connecting"}};

}  // namespace

// A link that goes dead under an open session (nothing moves either way) ends it "closed" after
// three keepalive intervals of silence, with a line that says so; a shorter pause does not.
TEST(SshDeadLink, KeepalivesEndASessionWhoseServerFellSilent) {
    LoginSshd sshd;
    Relay relay(sshd.port);
    Home home;
    BridgeProcess bridge({}, home.env());
    ASSERT_EQ(open_saved(bridge, "ssh", "127.0.0.1", relay.port(), {{"keepalive_secs", 2}}, 1), Json({{"ok", "s1"}}));
    bridge.wait_event("session_latency", [](const Json& p) { return p["id"] == "s1"; });

    relay.hold(true);  // shorter than three intervals
    std::this_thread::sleep_for(3s);
    relay.hold(false);
    bridge.call("session_write", {{"id", "s1"}, {"data", "echo still-\"\"here\n"}});
    wait_for_text(bridge, 1, "still-here");
    for (auto& e : bridge.events()) EXPECT_FALSE(e["event"] == "session_state" && e["payload"]["id"] == "s1" &&
                                                 e["payload"]["state"].get<std::string>().starts_with("closed"));

    relay.hold(true);
    bridge.timeout = 2s * (3 + 1) + 5s;  // nothing else arrives meanwhile: the end must come within it
    bridge.wait_event("session_state", state_of("s1", "closed"));
    std::string shown = wait_for_text(bridge, 1, "the connection is lost");
    EXPECT_NE(shown.find("\x1b[31m[ssh] the server has not answered for "), std::string::npos) << shown;
    bridge.timeout = 60s;
    bridge.call("session_close", {{"id", "s1"}});
}

// Closing a tab that is still connecting ends the attempt at every step, and leaves no thread or
// socket behind; the open answers the failure.
TEST(ConnectingTab, ClosingItEndsTheAttemptAtEveryStep) {
    SilentServer silent;
    LoginSshd sshd;
    Home home;
    BridgeProcess bridge({}, home.env());
    int channel = 0;
    // The SSH handshake with a server that never speaks; once first, so that every thread the
    // host makes only once exists before the count.
    auto close_during_handshake = [&] {
        ++channel;
        auto open = bridge.send("session_open", open_args(quick_spec("ssh", "127.0.0.1", silent.port), channel));
        std::string id = id_while_connecting(bridge, channel);
        int server_end = silent.take();  // the attempt got as far as the handshake
        bridge.call("session_close", {{"id", id}});
        EXPECT_EQ(bridge.wait_answer(open), kClosedWhileConnecting);
        EXPECT_TRUE(SilentServer::hung_up(server_end)) << "the socket to the server is still open";
    };
    close_during_handshake();
    const int baseline = threads_of(bridge.pid());
    close_during_handshake();
    EXPECT_TRUE(threads_back_to(bridge, baseline));

    // The host-key question, then the password question.
    for (const char* question : {"host_key", "password"}) {
        SCOPED_TRACE(question);
        ++channel;
        Json spec = spec_for(sshd);
        auto open = bridge.send("session_open", open_args(spec, channel));
        std::string id = id_while_connecting(bridge, channel);
        Json asked = bridge.wait_event("prompt", [](const Json&) { return true; });
        if (std::string(question) == "password") {
            ASSERT_EQ(asked["kind"], "host_key");
            bridge.call("prompt_respond", answer(asked["nonce"], {{"kind", "accept_host_key"}, {"store", false}}));
            asked = bridge.wait_event("prompt", [](const Json&) { return true; });
        }
        EXPECT_EQ(asked["kind"], question);
        bridge.call("session_close", {{"id", id}});
        EXPECT_EQ(bridge.wait_answer(open), kClosedWhileConnecting);
        EXPECT_TRUE(threads_back_to(bridge, baseline));
    }

    // Raw and Telnet sessions through a proxy that never answers, without a time limit.
    for (const char* protocol : {"raw", "telnet"}) {
        SCOPED_TRACE(protocol);
        ++channel;
        // 127.0.0.1 written as one number: loopback names never go through a proxy.
        auto open = open_saved(bridge, protocol, "2130706433", 23,
                               {{"proxy_type", "socks5"}, {"proxy_host", "127.0.0.1"}, {"proxy_port", silent.port},
                                {"connect_timeout_secs", 0}},
                               channel, false).get<std::int64_t>();
        std::string id = id_while_connecting(bridge, channel);
        int proxy_end = silent.take();  // the attempt waits for the proxy's greeting
        bridge.call("session_close", {{"id", id}});
        EXPECT_EQ(bridge.wait_answer(open), kClosedWhileConnecting);
        EXPECT_TRUE(SilentServer::hung_up(proxy_end)) << "the socket to the proxy is still open";
    }
}

// A server that takes the connection and never starts the handshake: after the handshake's own
// limit, a sentence that names the host and port.
TEST(ConnectingTab, AServerThatNeverSpeaksIsNamedWhenTheHandshakeGivesUp) {
    SilentServer silent;
    Home home;
    BridgeProcess bridge({}, home.env());
    bridge.timeout = 90s;  // the handshake's limit is 60 s
    EXPECT_EQ(bridge.call("session_open", open_args(quick_spec("ssh", "127.0.0.1", silent.port), 1)),
              Json({{"err", "connection failed: 127.0.0.1:" + std::to_string(silent.port) +
                                ": the server did not finish the SSH handshake within 60 s"}}));
}

// The session's crypto names the signature algorithm of the host key, as OpenSSH's client does.
TEST(SshCrypto, AnRsaHostKeyIsNamedByItsSignatureAlgorithm) {
    LoginSshd sshd("rsa");
    Home home;
    BridgeProcess bridge({}, home.env());
    ASSERT_EQ(open_saved(bridge, "ssh", "127.0.0.1", sshd.port, {}, 1), Json({{"ok", "s1"}}));
    Json crypto = bridge.wait_event("session_crypto", [](const Json& p) { return p["id"] == "s1"; });
    // What OpenSSH's client reports for the same server.
    std::string seen = run("ssh -v -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no "
                           "-o UserKnownHostsFile=/dev/null -p " + std::to_string(sshd.port) + " nobody@127.0.0.1 true 2>&1").out;
    auto at = seen.find("Server host key: ");
    ASSERT_NE(at, std::string::npos) << seen;
    EXPECT_EQ(crypto["hostKey"], "rsa-sha2-512");
    EXPECT_NE(seen.find("host key algorithm: rsa-sha2-512"), std::string::npos) << seen;
    bridge.call("session_close", {{"id", "s1"}});
}

// The round trip shown is the network's: while the page has not acknowledged output the socket is
// read only at the probe's ticks, and a keepalive out meanwhile would measure the wait (up to a
// probe interval, on loopback). Such a sample is left out; those after it measure the link again.
TEST(SshLatency, ARoundTripThatSpansHeldOutputIsLeftOut) {
    LoginSshd sshd;
    Home home;
    BridgeProcess bridge({}, home.env());
    const auto interval = 2s;
    ASSERT_EQ(open_saved(bridge, "ssh", "127.0.0.1", sshd.port, {{"keepalive_secs", interval.count()}}, 1),
              Json({{"ok", "s1"}}));
    bridge.wait_event("session_latency", [](const Json& p) { return p["id"] == "s1"; });
    // Output the page does not acknowledge, a little more than the session holds for it: the rest
    // waits, and the socket is not read, until the page draws; then it all fits at once.
    bridge.call("session_write", {{"id", "s1"}, {"data", "head -c 1100000 /dev/zero | tr '\\0' x\n"}});
    bridge.wait_channel_bytes(1, 512 * 1024);
    std::this_thread::sleep_for(3 * interval);  // keepalives go out while the output is held
    std::erase_if(bridge.events(), [](const Json& e) { return e["event"] == "session_latency"; });
    // Drawn from now on, as a page does; the samples after the hold measure the link.
    std::size_t acked = 0;
    int samples = 0;
    while (samples < 3) {
        std::size_t got = bridge.channel(1).size();
        if (got > acked) bridge.send("session_ack", {{"id", "s1"}, {"bytes", got - acked}});
        acked = got;
        bridge.pump();
        for (auto it = bridge.events().begin(); it != bridge.events().end();) {
            if ((*it)["event"] != "session_latency") {
                ++it;
                continue;
            }
            double ms = (*it)["payload"]["ms"];
            EXPECT_LT(ms, 1000.0 * interval.count() / 2) << "a round trip counted the time output was held";
            ++samples;
            it = bridge.events().erase(it);
        }
    }
    bridge.call("session_close", {{"id", "s1"}});
}
