// Peers that fail under a running program: Telnet and raw servers that reset or die mid-stream, a
// serial device that disappears, proxies that close during their handshake. Each failure ends its
// own session in one clear state (or its open in one sentence); every other session goes on.
#include "tests/support/bridge_process.h"
#include "tests/support/peers.h"
#include "tests/support/session_calls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

using namespace vrlq;
using namespace vrlq::test;

namespace {

constexpr const char* kLoopbackByName = "2130706433";  // 127.0.0.1, but not a spelling proxies skip

// A pseudo terminal standing in for a serial device: the session opens its far end by name; the
// device disappears when the test closes the near end.
class VanishingDevice {
public:
    VanishingDevice() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo terminal");
        path_ = ::ptsname(master_);
    }
    ~VanishingDevice() { disappear(); }
    const std::string& path() const { return path_; }
    void send(const std::string& s) { (void)!::write(master_, s.data(), s.size()); }
    void disappear() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string path_;
};

// The states a session was shown, in order.
std::vector<std::string> states_of(BridgeProcess& bridge, const std::string& id) {
    std::vector<std::string> out;
    for (const Json& e : bridge.events())
        if (e["event"] == "session_state" && e["payload"]["id"] == id) out.push_back(e["payload"]["state"]);
    return out;
}

// Waits for the session's end, acknowledging its output as the page does: the end comes behind
// the output before it, which a page that stopped acknowledging would hold back.
std::string wait_for_end(BridgeProcess& bridge, const std::string& id, std::uint32_t channel) {
    std::size_t acked = 0;
    for (;;) {
        auto& events = bridge.events();
        for (auto it = events.begin(); it != events.end(); ++it) {
            const Json& p = (*it)["payload"];
            if ((*it)["event"] == "session_state" && p["id"] == id && p["state"].get<std::string>().rfind("closed", 0) == 0) {
                std::string state = p["state"];
                events.erase(it);
                return state;
            }
        }
        bridge.pump();
        std::size_t got = bridge.channel(channel).size();
        if (got > acked) bridge.send("session_ack", {{"id", id}, {"bytes", got - acked}});
        acked = got;
    }
}

// Shows that a session still carries typed bytes and their answer.
void still_echoes(BridgeProcess& bridge, const std::string& id, std::uint32_t channel, const std::string& typed,
                  const std::string& answer) {
    bridge.call("session_write", {{"id", id}, {"data", typed}});
    wait_for_text(bridge, channel, answer);
}

}  // namespace

TEST(PeerFaults, PeersThatResetOrVanishMidStreamEndOnlyTheirOwnSession) {
    TempDir dir;
    EchoServer echo;
    ScriptedPeer telnet_peer, raw_peer;
    std::uint16_t telnetd_port = free_port();
    auto telnetd = std::make_unique<Child>(
        std::vector<std::string>{program_path("busybox"), "telnetd", "-F", "-b", "127.0.0.1:" + std::to_string(telnetd_port),
                                 "-l", "/bin/sh"},
        dir / "telnetd.log", std::map<std::string, std::string>{{"HOME", dir.path().string()}});
    ASSERT_TRUE(wait_for_port("127.0.0.1", telnetd_port));
    VanishingDevice device;

    BridgeProcess bridge;
    const Json shell = {{"protocol", "local"}, {"host", "bash"}, {"port", 0}, {"username", ""}, {"cols", 80}, {"rows", 24}};
    ASSERT_EQ(bridge.call("session_open", open_args(shell, 1)), Json({{"ok", "s1"}}));
    ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("raw", "127.0.0.1", echo.port()), 2)), Json({{"ok", "s2"}}));
    ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("telnet", "127.0.0.1", telnet_peer.port()), 3)),
              Json({{"ok", "s3"}}));
    telnet_peer.accept();
    ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("raw", "127.0.0.1", raw_peer.port()), 4)), Json({{"ok", "s4"}}));
    raw_peer.accept();
    ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("telnet", "127.0.0.1", telnetd_port), 5)), Json({{"ok", "s5"}}));
    ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("serial", device.path(), 0), 6)), Json({{"ok", "s6"}}));

    // Every faulty peer is in the middle of sending when it goes.
    telnet_peer.read_exact(12);  // the opening offer
    const std::string block(16 * 1024, 'T');
    telnet_peer.send(block);
    raw_peer.send(block);
    device.send(block);
    bridge.call("session_write", {{"id", "s5"}, {"data", "while :; do echo \"STRE\"\"AMING\"; done\r"}});
    wait_for_text(bridge, 3, "TTTT");
    wait_for_text(bridge, 4, "TTTT");
    wait_for_text(bridge, 6, "TTTT");
    wait_for_text(bridge, 5, "STREAMING");

    telnet_peer.send(block);
    telnet_peer.reset();
    raw_peer.send(block);
    raw_peer.reset();
    device.send(block);
    device.disappear();
    telnetd.reset();  // the server process dies with its connection and shell

    for (const char* id : {"s3", "s4", "s6"}) bridge.wait_event("session_state", state_of(id, "closed"));
    // The shell behind telnetd never stops writing: its end comes behind a full window.
    wait_for_end(bridge, "s5", 5);

    // Each end is shown once (the waits above took it), and typing into an ended tab says so in
    // one sentence.
    for (const char* id : {"s3", "s4", "s5", "s6"}) {
        std::vector<std::string> states = states_of(bridge, id);
        EXPECT_EQ(std::count_if(states.begin(), states.end(), [](const std::string& s) { return s.rfind("closed", 0) == 0; }),
                  0)
            << id << " was shown a second end";
        EXPECT_EQ(bridge.call("session_write", {{"id", id}, {"data", "x"}}), Json({{"err", "session is closed"}})) << id;
    }

    // The healthy sessions never noticed.
    still_echoes(bridge, "s1", 1, "echo \"STILL\"\"=HERE\"\n", "STILL=HERE");
    still_echoes(bridge, "s2", 2, "still here", "still here");
    for (const char* id : {"s1", "s2", "s3", "s4", "s5", "s6"})
        EXPECT_EQ(bridge.call("session_close", {{"id", id}}), Json({{"ok", nullptr}})) << id;
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(PeerFaults, AProxyThatClosesDuringItsHandshakeFailsTheOpenWithOneSentence) {
    struct Case {
        const char* protocol;
        const char* proxy;
        Bytes request;        // what the client sends first: read whole, so that closing sends no reset
        Bytes partial_reply;  // what the proxy sends before it closes
        std::string error;    // after "connection failed: 2130706433:22: "
    };
    const std::string closed = "the proxy closed the connection: End of file";
    const Bytes socks4_request = bytes_of(std::string("\x04\x01\x00\x16\x00\x00\x00\x01\x00", 9) + kLoopbackByName + '\0');
    const Bytes socks5_greeting{5, 1, 0};
    const Bytes http_request = bytes_of("CONNECT 2130706433:22 HTTP/1.1\r\nHost: 2130706433:22\r\n"
                                        "Proxy-Connection: keep-alive\r\n\r\n");
    const Case cases[] = {
        {"raw", "socks4", socks4_request, {0, 90, 0}, closed},
        {"telnet", "socks5", socks5_greeting, {5}, closed},
        {"raw", "http", http_request, bytes_of("HTTP/1.1 200 Conn"), "the proxy sent something that is not a HTTP reply"},
        {"ssh", "socks5", socks5_greeting, {5}, closed},
    };
    EchoServer echo;
    TempDir home;
    BridgeProcess bridge({}, {{"HOME", home.path().string()}});
    ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("raw", "127.0.0.1", echo.port()), 1)), Json({{"ok", "s1"}}));
    int channel = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " through " + c.proxy);
        ScriptedPeer proxy;
        Json spec = saved_host_session(bridge, c.protocol, kLoopbackByName, 22,
                                       {{"proxy_type", c.proxy}, {"proxy_host", "127.0.0.1"}, {"proxy_port", proxy.port()}});
        auto open = bridge.send("session_open", open_args(spec, ++channel));
        proxy.accept();
        EXPECT_EQ(proxy.read_exact(c.request.size()), c.request);
        proxy.send(c.partial_reply);
        proxy.close();
        // Every protocol names the target before the proxy client's sentence.
        EXPECT_EQ(bridge.wait_answer(open), Json({{"err", "connection failed: 2130706433:22: " + c.error}}));
    }
    still_echoes(bridge, "s1", 1, "still here", "still here");
    EXPECT_EQ(bridge.finish(), 0);
}
