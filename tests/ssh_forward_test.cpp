// Tunnels over a real SSH session against OpenSSH's sshd on loopback: local and dynamic (SOCKS5)
// forwards, remote forwards, X11 to a real Xvfb display, and the local agent, driven through the
// real bridge host as the page drives it.
#include "tests/support/bridge_process.h"
#include "tests/support/login_sshd.h"
#include "tests/support/peers.h"
#include "tests/support/session_calls.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <filesystem>
#include <thread>

using namespace vrlq;
using namespace vrlq::test;

namespace {

using Sshd = LoginSshd;

std::string notice(int colour, const std::string& text) {
    return "\x1b[" + std::to_string(colour) + "m" + text + "\x1b[0m";
}

// A client socket of the test, with a deadline on every read.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("could not connect to port " + std::to_string(port));
    }
    ~Client() { ::close(fd_); }
    void send(const Bytes& b) {
        for (std::size_t off = 0; off < b.size();) {
            ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            off += static_cast<std::size_t>(n);
        }
    }
    void end_sending() { ::shutdown(fd_, SHUT_WR); }
    // Up to `n` bytes, fewer when the stream ends first; by `until` (30 s from now when none).
    Bytes read(std::size_t n, std::chrono::steady_clock::time_point until = {}) {
        Bytes out;
        if (until == std::chrono::steady_clock::time_point{}) until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                throw std::runtime_error("nothing came in time");
            std::uint8_t buf[65536];
            ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

private:
    int fd_ = -1;
};

bool port_accepts(std::uint16_t port) {
    try {
        Client c(port);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

Bytes socks5_connect_ipv4(std::uint16_t port) {
    return {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
}

}  // namespace

TEST(SshForwards, LocalAndDynamicForwardsCarryConnectionsAndEndWithTheSession) {
    Sshd sshd;
    EchoServer echo;
    TempDir site;
    std::ofstream(site / "page.txt") << "served over the tunnel\n";
    std::uint16_t http_port = free_port();
    Child http({program_path("busybox"), "httpd", "-f", "-p", "127.0.0.1:" + std::to_string(http_port), "-h",
                site.path().string()},
               site / "httpd.log");
    ASSERT_TRUE(wait_for_port("127.0.0.1", http_port));
    std::uint16_t local = free_port(), socks = free_port();

    BridgeProcess bridge;
    std::string forwards = std::to_string(local) + ":127.0.0.1:" + std::to_string(echo.port()) +
                           "\n8080:web   # no destination port\n" + std::to_string(local) + ":b:1\n";
    open_password_session(bridge, sshd, {{"local_forwards", forwards}, {"dynamic_forward_port", socks}}, 1);
    wait_for_text(bridge, 1, notice(31, "[forward] `8080:web` is not a valid forward: expected port:host:hostport"));
    wait_for_text(bridge, 1, notice(90, "[forward] 127.0.0.1:" + std::to_string(local) + " -> 127.0.0.1:" +
                                            std::to_string(echo.port())));
    wait_for_text(bridge, 1, notice(90, "[socks] listening on 127.0.0.1:" + std::to_string(socks)));
    wait_for_text(bridge, 1, "\x1b[31m[forward] could not listen on 127.0.0.1:" + std::to_string(local) + ": ");

    // A megabyte through the local forward, the client half-closing at once: every byte still
    // comes back, and then the end of the stream.
    {
        Client c(local);
        Bytes sent(1 << 20);
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
        std::thread writer([&] {
            c.send(sent);
            c.end_sending();
        });
        Bytes back = c.read(sent.size() + 1);
        writer.join();
        EXPECT_EQ(back.size(), sent.size());
        EXPECT_TRUE(back == sent);
    }

    // curl through the SOCKS5 port, the name resolved at the far end.
    std::string page = run("curl -s --max-time 30 --socks5-hostname 127.0.0.1:" + std::to_string(socks) +
                           " http://localhost:" + std::to_string(http_port) + "/page.txt").out;
    EXPECT_EQ(page, "served over the tunnel\n");

    // A SOCKS4 greeting gets the failure reply and a yellow notice.
    {
        Client c(socks);
        c.send({4, 1, 0});
        EXPECT_EQ(c.read(11), Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    }
    wait_for_text(bridge, 1, notice(33, "[socks] not SOCKS5 (version byte 4)"));
    { Client gone(socks); }
    wait_for_text(bridge, 1, notice(33, "[socks] the client ended the connection before its request"));

    // A destination that refuses: a failure reply (connection refused), never success first.
    {
        std::uint16_t closed = free_port();
        Client c(socks);
        c.send(socks5_connect_ipv4(closed));
        Bytes reply = c.read(13);
        ASSERT_EQ(reply.size(), 12u);
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 2), Bytes({5, 0}));
        EXPECT_EQ(Bytes(reply.begin() + 2, reply.end()), Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
        wait_for_text(bridge, 1, "[socks] 127.0.0.1:" + std::to_string(closed) + " \u2014 ");
    }
    // A successful CONNECT answers success once the channel is open, then carries bytes.
    {
        Client c(socks);
        c.send(socks5_connect_ipv4(echo.port()));
        EXPECT_EQ(c.read(12), Bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
        c.send(bytes_of("ping"));
        EXPECT_EQ(c.read(4), bytes_of("ping"));
    }

    ASSERT_EQ(bridge.call("session_close", {{"id", "s1"}}), Json({{"ok", nullptr}}));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((port_accepts(local) || port_accepts(socks)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(port_accepts(local));
    EXPECT_FALSE(port_accepts(socks));
}

// A program the back end starts (the web engine's page process, a shell, pkexec) inherits none of
// the descriptors it opened (only those it inherited itself): not the SSH connection, a forward's
// listener or its connections, nor a raw session's socket.
TEST(SshForwards, NoDescriptorOfTheBackEndOutlivesAProgramItStarts) {
    Sshd sshd;
    EchoServer echo;
    std::uint16_t local = free_port(), socks = free_port();
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.call("tree_load").contains("ok"));
    const auto inherited = descriptors_kept_across_exec(bridge.pid());
    open_password_session(bridge, sshd, {{"local_forwards", std::to_string(local) + ":127.0.0.1:" + std::to_string(echo.port())},
                                         {"dynamic_forward_port", socks}}, 1);
    wait_for_text(bridge, 1, notice(90, "[socks] listening on 127.0.0.1:" + std::to_string(socks)));
    ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("raw", "127.0.0.1", echo.port()), 2)), Json({{"ok", "s2"}}));
    Client through(local);
    through.send(bytes_of("ping"));
    EXPECT_EQ(through.read(4), bytes_of("ping"));
    Client socks_client(socks);
    socks_client.send(socks5_connect_ipv4(echo.port()));
    EXPECT_EQ(socks_client.read(12), Bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));

    EXPECT_EQ(descriptors_kept_across_exec(bridge.pid()), inherited);
    bridge.call("session_close", {{"id", "s1"}});
    bridge.call("session_close", {{"id", "s2"}});
}

// Idle clients of a forward are bounded: a listener carries 256 connections at once and refuses
// more, telling the tab once, and takes new ones again as old ones end. The back end starts with
// its soft descriptor limit raised to the hard one, so the session and new sessions go on.
TEST(SshForwards, AListenerCarriesABoundedNumberOfIdleConnections) {
    constexpr std::size_t kBound = 256, kTried = 300;
    Sshd sshd;
    EchoServer echo;
    std::uint16_t local = free_port();
    BridgeProcess bridge({}, {}, {"/usr/bin/prlimit", "--nofile=256:8192"});
    ASSERT_TRUE(bridge.call("tree_load").contains("ok"));
    std::string limits = read_file("/proc/" + std::to_string(bridge.pid()) + "/limits");
    EXPECT_NE(limits.find("Max open files            8192                 8192"), std::string::npos) << limits;
    open_password_session(bridge, sshd, {{"local_forwards", std::to_string(local) + ":127.0.0.1:" + std::to_string(echo.port())}}, 1);
    wait_for_text(bridge, 1, notice(90, "[forward] 127.0.0.1:" + std::to_string(local) + " -> 127.0.0.1:" +
                                            std::to_string(echo.port())));
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < kTried; ++i) clients.push_back(std::make_unique<Client>(local));
    // Channels opened all at once are each answered as their answer comes in, not at the next
    // 10 s probe: a call for one channel reads the socket and may take in another's answer.
    std::chrono::steady_clock::duration longest_wait{};
    for (std::size_t i = 0; i < kTried; ++i) {
        auto asked = std::chrono::steady_clock::now();
        if (i < kBound) {
            clients[i]->send(bytes_of("x"));
            ASSERT_EQ(clients[i]->read(1), bytes_of("x")) << "client " << i;
        } else {
            ASSERT_EQ(clients[i]->read(1), Bytes()) << "client " << i << " was not refused";
        }
        longest_wait = std::max(longest_wait, std::chrono::steady_clock::now() - asked);
    }
    EXPECT_LT(longest_wait, std::chrono::seconds(5)) << "a client waited for a timer tick";
    const std::string refusing = notice(33, "[forward] 127.0.0.1:" + std::to_string(local) + " carries " +
                                                std::to_string(kBound) + " connections already; refusing more until some end");
    std::string shown = wait_for_text(bridge, 1, refusing);
    EXPECT_EQ(shown.find(refusing, shown.find(refusing) + 1), std::string::npos) << "told more than once";

    ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("raw", "127.0.0.1", echo.port()), 2)), Json({{"ok", "s2"}}));
    clients.resize(kBound - 10);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool carried = false;
    while (!carried && std::chrono::steady_clock::now() < until) {
        Client again(local);
        again.send(bytes_of("y"));
        carried = again.read(1) == bytes_of("y");
    }
    EXPECT_TRUE(carried) << "the listener took no new connection after some ended";
    bridge.call("session_close", {{"id", "s1"}});
    bridge.call("session_close", {{"id", "s2"}});
}

// Clients that wait too long are let go, so idle ones cannot hold a listener's places for long: a
// SOCKS client that sends no request within 10 s, and a local client whose channel the server has
// not opened within the connect time-out (its destination never completes a connection).
TEST(SshForwards, ClientsThatWaitTooLongAreLetGo) {
    Sshd sshd;
    EchoServer echo;
    StalledPort stalled;
    const std::string destination = "127.0.0.1:" + std::to_string(stalled.port());
    std::uint16_t local = free_port(), socks = free_port();
    BridgeProcess bridge;
    open_password_session(bridge, sshd, {{"local_forwards", std::to_string(local) + ":" + destination},
                                         {"dynamic_forward_port", socks}, {"connect_timeout_secs", 2}}, 1);
    wait_for_text(bridge, 1, notice(90, "[socks] listening on 127.0.0.1:" + std::to_string(socks)));

    const auto connected = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < 256; ++i) idle.push_back(std::make_unique<Client>(socks));
    {
        Client refused(socks);
        EXPECT_EQ(refused.read(1), Bytes()) << "idle clients hold every place";
    }
    Client waiting(local);
    EXPECT_EQ(waiting.read(1), Bytes());
    wait_for_text(bridge, 1, notice(33, "[forward] " + destination + " \u2014 the server did not open the channel within 2s"));
    for (auto& c : idle)
        ASSERT_EQ(c->read(11, connected + std::chrono::seconds(15)), Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    wait_for_text(bridge, 1, notice(33, "[socks] the client sent no request within 10s"));
    Client fresh(socks);
    fresh.send(socks5_connect_ipv4(echo.port()));
    EXPECT_EQ(fresh.read(12), Bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0})) << "the places are free again";
    bridge.call("session_close", {{"id", "s1"}});
}

TEST(SshForwards, ARemoteForwardCarriesAServerSideConnectionAndARefusalKeepsTheSession) {
    EchoServer echo;
    {
        Sshd sshd;
        BridgeProcess bridge;
        std::uint16_t remote = free_port(), to_nowhere = free_port(), closed = free_port();
        std::string forwards = std::to_string(remote) + ":127.0.0.1:" + std::to_string(echo.port()) + "\n" +
                               std::to_string(to_nowhere) + ":127.0.0.1:" + std::to_string(closed);
        open_password_session(bridge, sshd, {{"remote_forwards", forwards}}, 1);
        wait_for_text(bridge, 1, notice(90, "[forward] remote 127.0.0.1:" + std::to_string(remote) + " -> 127.0.0.1:" +
                                                std::to_string(echo.port())));
        // The server listens on its side; a connection there reaches the echo server here.
        ASSERT_TRUE(wait_for_port("127.0.0.1", remote));
        Client c(remote);
        c.send(bytes_of("over the remote forward"));
        EXPECT_EQ(c.read(23), bytes_of("over the remote forward"));
        // A destination here that refuses: the server side's connection ends, with a red notice.
        ASSERT_TRUE(wait_for_port("127.0.0.1", to_nowhere));
        Client refused(to_nowhere);
        EXPECT_TRUE(refused.read(1).empty());
        wait_for_text(bridge, 1, "\x1b[31m[forward] remote -> 127.0.0.1:" + std::to_string(closed) + ": ");
        bridge.call("session_close", {{"id", "s1"}});
    }
    Sshd strict("ed25519", kPasswordLogin,
                "AllowTcpForwarding no\n");
    BridgeProcess bridge;
    std::uint16_t remote = free_port();
    open_password_session(bridge, strict, {{"remote_forwards", std::to_string(remote) + ":127.0.0.1:80"}}, 1);
    wait_for_text(bridge, 1, "\x1b[31m[forward] the server refused remote 127.0.0.1:" + std::to_string(remote) + ": ");
    bridge.call("session_write", {{"id", "s1"}, {"data", "echo still-\"\"open\n"}});
    wait_for_text(bridge, 1, "still-open");
    bridge.call("session_close", {{"id", "s1"}});
}

TEST(SshForwards, X11ReachesTheLocalDisplayOnlyWithTheSessionCookie) {
    Sshd sshd("ed25519", kPasswordLogin,
              "X11Forwarding yes\nX11UseLocalhost yes\nXAuthLocation /usr/bin/xauth\n");
    TempDir x;
    // A display of its own, with access control: only the cookie in our Xauthority gets in.
    int display = 300 + ::getpid() % 400;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display))) ++display;
    std::string name = ":" + std::to_string(display);
    auto xauthority = (x / "Xauthority").string();
    ASSERT_EQ(std::system(("xauth -f " + xauthority + " add " + name + " MIT-MAGIC-COOKIE-1 "
                           "0123456789abcdef0123456789abcdef").c_str()),
              0);
    Child xvfb({program_path("Xvfb"), name, "-auth", xauthority, "-nolisten", "tcp"}, x / "xvfb.log");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    BridgeProcess bridge({}, {{"XAUTHORITY", xauthority}});
    open_password_session(bridge, sshd, {{"x11_forwarding", true}, {"x11_display", name}}, 1);
    wait_for_text(bridge, 1, notice(90, "[x11] forwarding to /tmp/.X11-unix/X" + std::to_string(display)));
    bridge.call("session_write", {{"id", "s1"}, {"data", "xdpyinfo | grep -c '^screen #0' | sed s/^/SCREENS=/\n"}});
    wait_for_text(bridge, 1, "SCREENS=1");
    // A client without the session's cookie is refused before it reaches the display.
    bridge.call("session_write",
                {{"id", "s1"}, {"data", "XAUTHORITY=/nonexistent xdpyinfo >/dev/null 2>&1 || echo NO-\"\"DISPLAY\n"}});
    wait_for_text(bridge, 1, "NO-DISPLAY");
    wait_for_text(bridge, 1, "[x11] refused an X11 connection from ");
    bridge.call("session_close", {{"id", "s1"}});

    // A display with no X server behind it: the client fails, and the user learns why.
    int none = display + 1;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(none))) ++none;
    open_password_session(bridge, sshd, {{"x11_forwarding", true}, {"x11_display", ":" + std::to_string(none)}}, 2);
    bridge.call("session_write", {{"id", "s2"}, {"data", "xdpyinfo >/dev/null 2>&1 || echo NO-\"\"SERVER\n"}});
    wait_for_text(bridge, 2, "NO-SERVER");
    wait_for_text(bridge, 2, "\x1b[31m[x11] no X server at /tmp/.X11-unix/X" + std::to_string(none) + ": ");
    wait_for_text(bridge, 2, notice(90, "[x11] start the local X server for :" + std::to_string(none) +
                                            ", or clear the X11 setting"));
    bridge.call("session_close", {{"id", "s2"}});
}

TEST(SshForwards, TheAgentIsForwardedOnlyWhenTheSettingIsOn) {
    Sshd sshd;
    TempDir a;
    auto sock = (a / "agent.sock").string();
    Child agent({program_path("ssh-agent"), "-D", "-a", sock}, a / "agent.log");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(sock) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto key = (a / "id_ed25519").string();
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -C forwarded-key -f " + key).c_str()), 0);
    ASSERT_EQ(std::system(("SSH_AUTH_SOCK=" + sock + " ssh-add -q " + key + " 2>/dev/null").c_str()), 0);

    BridgeProcess bridge({}, {{"SSH_AUTH_SOCK", sock}});
    open_password_session(bridge, sshd, {{"allow_agent_forwarding", true}}, 1);
    bridge.call("session_write", {{"id", "s1"}, {"data", "ssh-add -l; echo AGENT-\"\"DONE\n"}});
    std::string seen = wait_for_text(bridge, 1, "AGENT-DONE");
    EXPECT_NE(seen.find("forwarded-key"), std::string::npos) << seen;
    bridge.call("session_close", {{"id", "s1"}});

    open_password_session(bridge, sshd, {{"x11_forwarding", true}, {"x11_display", " localhost "}}, 2);
    wait_for_text(bridge, 2, notice(33, "[x11] `localhost` is not a display \u2014 expected something like `localhost:0`"));
    bridge.call("session_write", {{"id", "s2"}, {"data", "ssh-add -l; echo AGENT-\"\"DONE\n"}});
    seen = wait_for_text(bridge, 2, "AGENT-DONE");
    EXPECT_EQ(seen.find("forwarded-key"), std::string::npos) << seen;
    bridge.call("session_close", {{"id", "s2"}});
}

// Downloads of 64 MiB through a local forward and through the SOCKS port, read by a client a
// little slower than the link: each goes on as soon as the reader takes more, never waiting for a
// timer tick of the connection (no pause over a second between reads), and every byte arrives.
TEST(SshForwards, ADownloadGoesOnAsSoonAsABrieflySlowReaderTakesMore) {
    constexpr std::size_t kSize = 64u << 20;
    Sshd sshd;
    ScriptedPeer direct, socksed;
    std::uint16_t local = free_port(), socks = free_port();
    BridgeProcess bridge;
    std::string forwards = std::to_string(local) + ":127.0.0.1:" + std::to_string(direct.port()) + "\n";
    open_password_session(bridge, sshd, {{"local_forwards", forwards}, {"dynamic_forward_port", socks}}, 1);
    wait_for_text(bridge, 1, "[socks] listening on 127.0.0.1:" + std::to_string(socks));
    wait_for_text(bridge, 1, "[forward] 127.0.0.1:" + std::to_string(local));

    struct Way {
        std::string name;
        ScriptedPeer& source;
        bool through_socks;
    };
    for (const Way& way : {Way{"local forward", direct, false}, Way{"SOCKS", socksed, true}}) {
        SCOPED_TRACE(way.name);
        Client c(way.through_socks ? socks : local);
        if (way.through_socks) {
            c.send({5, 1, 0});
            ASSERT_EQ(c.read(2), (Bytes{5, 0}));
            std::uint16_t port = way.source.port();
            c.send({5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)});
            ASSERT_EQ(c.read(10).size(), 10u);
        }
        way.source.accept();
        std::thread sender([&] {
            Bytes block(1 << 20, 0x5a);
            for (std::size_t sent = 0; sent < kSize; sent += block.size()) way.source.send(block);
            way.source.close();
        });
        std::size_t got = 0;
        auto last = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration longest{};
        for (;;) {
            Bytes piece = c.read(16384);
            if (piece.empty()) break;
            auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, now - last);
            got += piece.size();
            // The reader is busy for a moment after each piece; its own pause is not counted.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            last = std::chrono::steady_clock::now();
        }
        sender.join();
        EXPECT_EQ(got, kSize);
        EXPECT_LT(longest, kNoProbeWait) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    }
}
