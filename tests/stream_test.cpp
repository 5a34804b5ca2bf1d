// Telnet and raw TCP sessions end to end through the real bridge host: the negotiation bytes
// against a scripted server, busybox telnetd, raw bytes passing unchanged, sessions through real
// proxies, what closing does to the socket, and back-pressure from a page that stops acknowledging.
#include "app/session/ack_window.h"
#include "core/runtime.h"
#include "proto/stream.h"
#include "proto/telnet.h"
#include "tests/support/bridge_process.h"
#include "tests/support/peers.h"
#include "tests/support/session_calls.h"

#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <openssl/evp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace vrlq;
using namespace vrlq::test;
using namespace vrlq::telnet;

namespace {

constexpr const char* kLoopbackByName = "2130706433";  // 127.0.0.1, but not a spelling proxies skip

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(TelnetSession, NegotiatesExactlyWithAScriptedServer) {
    ScriptedPeer server;
    BridgeProcess bridge;
    ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("telnet", "127.0.0.1", server.port()), 1)),
              Json({{"ok", "s1"}}));
    bridge.wait_event("session_state", state_of("s1", "open"));
    server.accept();
    EXPECT_EQ(server.read_exact(12), (Bytes{0xFF, 0xFB, 0x18, 0xFF, 0xFB, 0x1F, 0xFF, 0xFD, 0x03, 0xFF, 0xFD, 0x01}));

    server.send(Bytes{kIac, kDo, kTtype, kIac, kDo, kNaws});
    EXPECT_EQ(server.read_exact(9), (Bytes{0xFF, 0xFA, 0x1F, 0x00, 0x50, 0x00, 0x18, 0xFF, 0xF0}));
    server.send(Bytes{kIac, kSb, kTtype, kSend, kIac, kSe});
    EXPECT_EQ(text_of(server.read_exact(20)), std::string("\xFF\xFA\x18\x00xterm-256color\xFF\xF0", 20));
    EXPECT_EQ(bridge.call("session_resize", {{"id", "s1"}, {"cols", 100}, {"rows", 30}}), Json({{"ok", nullptr}}));
    EXPECT_EQ(server.read_exact(9), (Bytes{0xFF, 0xFA, 0x1F, 0x00, 100, 0x00, 30, 0xFF, 0xF0}));
    // WILL ECHO answers our DO ECHO: settled without a word. New requests are answered.
    server.send(Bytes{kIac, kWill, kEcho, kIac, kWill, kBinary, kIac, kDo, 5});
    EXPECT_EQ(server.read_exact(6), (Bytes{kIac, kDo, kBinary, kIac, kWont, 5}));
    // The server leaves BINARY again: a change, so it is answered.
    server.send(Bytes{kIac, kWont, kBinary});
    EXPECT_EQ(server.read_exact(3), (Bytes{kIac, kDont, kBinary}));

    // IAC IAC is one 255 for the terminal; outside BINARY the server's CR NUL is a CR; what is typed
    // goes as it is.
    server.send(Bytes{'h', 'i', kIac, kIac, '\r', 0, '\n', kIac, 241, '!', '\r', 0, 0});
    EXPECT_EQ(bridge.wait_channel_bytes(1, 8), std::string("hi\xFF\r\n!\r\0", 8));
    bridge.call("session_write", {{"id", "s1"}, {"data", std::string("a\r\0b", 4)}});
    EXPECT_EQ(server.read_exact(4), (Bytes{'a', '\r', 0, 'b'}));

    EXPECT_EQ(bridge.call("session_close", {{"id", "s1"}}), Json({{"ok", nullptr}}));
    EXPECT_EQ(server.read_to_end(), Bytes{}) << "closing ends our side of the connection";
    EXPECT_EQ(bridge.finish(), 0);
}

// A Synch after an interrupt: IAC DM with urgent data. inetutils telnetd sends the IAC urgent and
// the DM after it; others send the DM urgent. Telnet shows nothing of it (no stray 0xF2, so no
// U+FFFD on the page) and loses nothing after it; raw passes the bytes in their place.
TEST(TelnetSession, UrgentDataStaysInItsPlace) {
    struct Case {
        const char* protocol;
        Bytes urgent, then;
        std::string shown;
    };
    const Case cases[] = {
        {"telnet", {kIac}, {kDm}, "one\r\ntwo\r\n"},
        {"telnet", {kIac, kDm}, {}, "one\r\ntwo\r\n"},
        {"raw", {kIac}, {kDm}, "one\r\n\xFF\xF2two\r\n"},
    };
    for (const Case& c : cases) {
        ScriptedPeer server;
        BridgeProcess bridge;
        ASSERT_EQ(bridge.call("session_open", open_args(quick_spec(c.protocol, "127.0.0.1", server.port()), 1)),
                  Json({{"ok", "s1"}}));
        server.accept();
        if (std::string(c.protocol) == "telnet") server.read_exact(12);
        server.send("one\r\n");
        wait_for_text(bridge, 1, "one\r\n");  // sent before the Synch, so none of it is dropped
        server.send_urgent(c.urgent);
        if (!c.then.empty()) server.send(c.then);
        server.send("two\r\n");
        EXPECT_EQ(wait_for_text(bridge, 1, "two\r\n"), c.shown) << c.protocol << " " << c.urgent.size();
        bridge.call("session_close", {{"id", "s1"}});
        EXPECT_EQ(bridge.finish(), 0);
    }
}

namespace {

// A stream session opened with the transport itself (no bridge, no pump) to a scripted server.
struct DirectSession {
    explicit DirectSession(Protocol protocol) {
        l.protocol = protocol;
        l.host = "127.0.0.1";
        l.port = server.port();
        TransportOpen open{rt, l, settings, EventSender(queue)};
        backend = asio::co_spawn(rt.executor(), open_stream_session(open), asio::use_future).get();
        server.accept();
    }
    void run(asio::awaitable<void> op) { asio::co_spawn(rt.executor(), std::move(op), asio::use_future).get(); }

    Runtime rt{2};
    ScriptedPeer server;
    LaunchSpec l;
    ResolvedProfile settings = resolve_profile({});
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>(std::make_shared<PumpSignal>(rt.executor()));
    std::shared_ptr<SessionBackend> backend;
};

// Sends to the client until it refuses (its socket is closed for good); false after the deadline.
bool refused_within(ScriptedPeer& server, std::chrono::seconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        try {
            server.send(std::string("x"));
        } catch (const std::exception&) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a condition, with a deadline
    }
    return false;
}

}  // namespace

// Telnet doubles a typed 255; raw sends it as it is. (The page sends text, so only the transport
// itself can be handed a lone 255.)
TEST(TelnetSession, TypedIacIsDoubledOnlyInTelnetMode) {
    for (Protocol protocol : {Protocol::Telnet, Protocol::Raw}) {
        DirectSession s(protocol);
        if (protocol == Protocol::Telnet) s.server.read_exact(12);
        s.run(s.backend->write({0xFF, 'x'}));
        Bytes expected = protocol == Protocol::Telnet ? Bytes{0xFF, 0xFF, 'x'} : Bytes{0xFF, 'x'};
        EXPECT_EQ(s.server.read_exact(expected.size()), expected);
    }
}

// Even while something still holds the session, a close lets go of the socket after a short grace
// when the far end never closes its side.
TEST(RawSession, ClosingReleasesTheSocketAfterAGraceWhileTheSessionIsHeld) {
    DirectSession s(Protocol::Raw);
    s.run(s.backend->close());
    EXPECT_EQ(s.backend->state(), ConnectionState::ClosedClean) << "ended at once";
    EXPECT_EQ(s.server.read_to_end(), Bytes{}) << "our side is shut down";
    EXPECT_TRUE(refused_within(s.server, std::chrono::seconds(20)));
}

TEST(RawSession, PassesEveryByteUnchangedBothWays) {
    ScriptedPeer server;
    BridgeProcess bridge;
    ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("raw", "127.0.0.1", server.port()), 1)),
              Json({{"ok", "s1"}}));
    server.accept();
    Bytes all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    server.send(all);
    EXPECT_EQ(bridge.wait_channel_bytes(1, 256), text_of(all));
    // A resize sends nothing: the next bytes the server sees are the typed ones.
    EXPECT_EQ(bridge.call("session_resize", {{"id", "s1"}, {"cols", 100}, {"rows", 30}}), Json({{"ok", nullptr}}));
    std::string typed("\r\0\n\xC3\xBF\x1B[A", 8);
    bridge.call("session_write", {{"id", "s1"}, {"data", typed}});
    EXPECT_EQ(text_of(server.read_exact(typed.size())), typed);

    server.close();
    bridge.wait_event("session_state", state_of("s1", "closed_clean"));
    EXPECT_EQ(bridge.call("session_write", {{"id", "s1"}, {"data", "x"}}), Json({{"err", "session is closed"}}));
    bridge.call("session_close", {{"id", "s1"}});
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(RawSession, FailuresNameTheTarget) {
    TempDir home;  // an SSH open reads known_hosts there
    BridgeProcess bridge({}, {{"HOME", home.path().string()}});
    std::uint16_t closed = free_port();
    int channel = 0;
    // A refused connect names the host and the port, whatever the protocol.
    for (const char* protocol : {"raw", "telnet", "ssh"}) {
        EXPECT_EQ(bridge.call("session_open", open_args(quick_spec(protocol, "127.0.0.1", closed), ++channel)),
                  Json({{"err", "connection failed: 127.0.0.1:" + std::to_string(closed) + ": Connection refused"}}))
            << protocol;
    }

    ScriptedPeer proxy;
    Json spec = saved_host_session(bridge, "telnet", "example.org", 23,
                                   {{"proxy_type", "socks5"}, {"proxy_host", "127.0.0.1"}, {"proxy_port", proxy.port()}});
    auto answer = bridge.send("session_open", open_args(spec, ++channel));
    proxy.accept();
    EXPECT_EQ(proxy.read_exact(3), (Bytes{5, 1, 0}));
    proxy.send(Bytes{5, 0});
    proxy.read_exact(5 + 11 + 2);
    proxy.send(Bytes{5, 5, 0, 1});
    EXPECT_EQ(bridge.wait_answer(answer),
              Json({{"err", "connection failed: example.org:23: the proxy refused: the connection was refused"}}));
    // Only the first "connecting", which names the channel so that the tab could have been closed.
    for (auto& e : bridge.events())
        EXPECT_TRUE(e["event"] != "session_state" || e["payload"].contains("channel")) << "a failed open sends no event";
    EXPECT_EQ(bridge.finish(), 0);
}

// A proxy that accepts and never answers: Telnet and raw opens end at the connect time-out, naming
// the proxy, and let go of the proxy connection.
TEST(RawSession, AProxyThatNeverAnswersEndsAtTheConnectTimeOut) {
    BridgeProcess bridge;
    int channel = 0;
    for (const char* protocol : {"telnet", "raw"}) {
        ScriptedPeer proxy;
        Json spec = saved_host_session(bridge, protocol, kLoopbackByName, 23,
                                       {{"proxy_type", "http"}, {"proxy_host", "127.0.0.1"},
                                        {"proxy_port", proxy.port()}, {"connect_timeout_secs", 1}});
        EXPECT_EQ(bridge.call("session_open", open_args(spec, ++channel)),
                  Json({{"err", "connection failed: the proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                                    " did not answer within 1s"}}))
            << protocol;
        proxy.accept();
        EXPECT_NE(proxy.read_to_end(), Bytes{}) << protocol << ": the request came, then the connection was closed";
    }
    EXPECT_EQ(bridge.finish(), 0);
}

// A one-client console port must be free again after the tab closes, even when the far end
// never closes its side.
TEST(RawSession, ClosingReleasesTheSocketWhenTheFarEndStaysOpen) {
    ScriptedPeer server;
    BridgeProcess bridge;
    ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("raw", "127.0.0.1", server.port()), 1)),
              Json({{"ok", "s1"}}));
    server.accept();
    EXPECT_EQ(bridge.call("session_close", {{"id", "s1"}}), Json({{"ok", nullptr}}));
    EXPECT_EQ(server.read_to_end(), Bytes{});
    // Still writing after our half-close: once the socket is closed for good, the writes are refused.
    EXPECT_TRUE(refused_within(server, std::chrono::seconds(20))) << "the socket was never closed";
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(TelnetSession, BusyboxTelnetdReportsTheWindowSize) {
    std::uint16_t port = free_port();
    TempDir dir;
    // No login program: the server runs a shell at once, as a console server would.
    Child telnetd({program_path("busybox"), "telnetd", "-F", "-b", "127.0.0.1:" + std::to_string(port), "-l", "/bin/sh"},
                  dir / "telnetd.log", {{"HOME", dir.path().string()}});
    ASSERT_TRUE(wait_for_port("127.0.0.1", port));
    BridgeProcess bridge;
    ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("telnet", "127.0.0.1", port), 1)), Json({{"ok", "s1"}}));
    // Asks the shell for its size until it reports `size`: a line typed at once can reach the shell
    // before telnetd has applied the size we sent it. Each question carries its own number, split so
    // that the echo of the typed line does not match the answer.
    int asked = 0;
    auto until_size = [&](const std::string& size) {
        for (;;) {
            std::string n = std::to_string(++asked);
            bridge.call("session_write", {{"id", "s1"}, {"data", "echo \"SIZE=$(stty size)=\"E\"ND" + n + "\"\r"}});
            std::string got = wait_for_text(bridge, 1, "=END" + n);
            if (got.find("SIZE=" + size + "=END" + n) != std::string::npos) return;
            ASSERT_LT(asked, 100) << "the shell never reported " << size << ": " << got;
        }
    };
    until_size("24 80");
    bridge.call("session_resize", {{"id", "s1"}, {"cols", 100}, {"rows", 30}});
    until_size("30 100");
    bridge.call("session_write", {{"id", "s1"}, {"data", "exit\r"}});
    bridge.wait_event("session_state", state_of("s1", "closed_clean"));
    EXPECT_EQ(bridge.call("session_resize", {{"id", "s1"}, {"cols", 90}, {"rows", 30}}), Json({{"ok", nullptr}}))
        << "a tab resized after the far end left";
    bridge.call("session_close", {{"id", "s1"}});
    EXPECT_EQ(bridge.finish(), 0);
}

// Raw sessions through each kind of real proxy reach the loopback echo server.
TEST(RawSession, ReachesAnEchoServerThroughEachProxyKind) {
    TempDir dir;
    EchoServer echo;
    std::uint16_t socks5 = free_port(), socks4 = free_port(), http = free_port();
    Child microsocks({program_path("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(socks5)}, dir / "microsocks.log");
    SshServer sshd;
    auto forward = sshd.start_dynamic_forward(socks4);
    std::ofstream(dir / "tinyproxy.conf") << "Port " << http << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                          << "User nobody\nGroup nogroup\n";
    Child tinyproxy({program_path("tinyproxy"), "-d", "-c", (dir / "tinyproxy.conf").string()}, dir / "tinyproxy.log");
    ASSERT_TRUE(wait_for_port("127.0.0.1", socks5));
    ASSERT_TRUE(wait_for_port("127.0.0.1", http));

    BridgeProcess bridge;
    int channel = 0;
    for (auto [kind, port] : std::initializer_list<std::pair<const char*, std::uint16_t>>{
             {"socks5", socks5}, {"socks4", socks4}, {"http", http}}) {
        ++channel;
        Json spec = saved_host_session(bridge, "raw", kLoopbackByName, echo.port(),
                                       {{"proxy_type", kind}, {"proxy_host", "127.0.0.1"}, {"proxy_port", port}});
        Json opened = bridge.call("session_open", open_args(spec, channel));
        ASSERT_TRUE(opened.contains("ok")) << kind << ": " << opened.dump();
        std::string id = opened["ok"];
        bridge.call("session_write", {{"id", id}, {"data", std::string("through ") + kind}});
        EXPECT_EQ(bridge.wait_channel_bytes(channel, 8 + std::strlen(kind)), std::string("through ") + kind);
        bridge.call("session_close", {{"id", id}});
    }
    EXPECT_EQ(bridge.finish(), 0);
}

// Telnet and raw sessions through a proxy that wants a password ask for it as SSH sessions do
// (the question names the proxy), and a wrong one fails the open naming the target. Against
// tinyproxy with Basic authorisation and microsocks with a user and password; Telnet to busybox
// telnetd, raw to an echo server.
TEST(RawSession, AskForTheProxyPasswordAsSshDoes) {
    TempDir dir;
    EchoServer echo;
    const std::uint16_t socks5 = free_port(), http = free_port(), telnet = free_port();
    Child microsocks({program_path("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(socks5), "-u", "ann", "-P",
                      "s3cret"},
                     dir / "microsocks.log");
    std::ofstream(dir / "tinyproxy.conf") << "Port " << http << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                          << "BasicAuth ann s3cret\nUser nobody\nGroup nogroup\n";
    Child tinyproxy({program_path("tinyproxy"), "-d", "-c", (dir / "tinyproxy.conf").string()}, dir / "tinyproxy.log");
    Child telnetd({program_path("busybox"), "telnetd", "-F", "-b", "127.0.0.1:" + std::to_string(telnet), "-l", "/bin/sh"},
                  dir / "telnetd.log", {{"HOME", dir.path().string()}});
    for (std::uint16_t port : {socks5, http, telnet}) ASSERT_TRUE(wait_for_port("127.0.0.1", port));

    struct Proxy {
        const char* kind;
        std::uint16_t port;
        std::string refused;  // the proxy's words for a wrong password
    };
    BridgeProcess bridge;
    int channel = 0;
    for (const Proxy& proxy : {Proxy{"socks5", socks5, "the proxy rejected the credentials"},
                               Proxy{"http", http, "the proxy answered `HTTP/1.0 401 Unauthorized`"}}) {
        for (const char* protocol : {"raw", "telnet"}) {
            SCOPED_TRACE(std::string(protocol) + " through " + proxy.kind);
            const bool raw = std::string(protocol) == "raw";
            const std::uint16_t target = raw ? echo.port() : telnet;
            Json spec = saved_host_session(bridge, protocol, kLoopbackByName, target,
                                           {{"proxy_type", proxy.kind}, {"proxy_host", "127.0.0.1"},
                                            {"proxy_port", proxy.port}, {"proxy_username", "ann"}});
            for (const char* password : {"guess", "s3cret"}) {
                auto open = bridge.send("session_open", open_args(spec, ++channel));
                Json asked = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "password"; });
                EXPECT_EQ(asked["username"], "ann");
                EXPECT_EQ(asked["host"], "127.0.0.1:" + std::to_string(proxy.port) + " (proxy)");
                bridge.call("prompt_respond", {{"nonce", asked["nonce"]},
                                               {"response", {{"kind", "text"}, {"value", password}, {"remember", false}}}});
                Json opened = bridge.wait_answer(open);
                if (std::string(password) == "guess") {
                    EXPECT_EQ(opened, Json({{"err", std::string("connection failed: ") + kLoopbackByName + ":" +
                                                        std::to_string(target) + ": " + proxy.refused}}));
                    continue;
                }
                ASSERT_TRUE(opened.contains("ok")) << opened.dump();
                const std::string id = opened["ok"];
                bridge.call("session_write", {{"id", id}, {"data", raw ? "through the proxy" : "echo THRO\"\"UGH\r"}});
                if (raw) EXPECT_EQ(bridge.wait_channel_bytes(channel, 17), "through the proxy");
                else wait_for_text(bridge, channel, "THROUGH");
                bridge.call("session_close", {{"id", id}});
            }
        }
    }
    EXPECT_EQ(bridge.finish(), 0);
}

namespace {

std::string sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

// A page that stops acknowledging holds the session at its window; the socket is then simply not
// read, and acknowledging lets everything through in order.
TEST(RawSession, APageThatDoesNotAcknowledgeHoldsTheStreamBack) {
    constexpr std::size_t kTotal = 10 << 20;
    // The pump's window, and its largest batch, which one read of the socket (16 KiB) may overshoot.
    constexpr std::size_t kLargestBatch = kBatchBytes + 16384;
    std::string data(kTotal, '\0');
    std::mt19937 random(42);
    for (auto& c : data) c = static_cast<char>(random());
    ScriptedPeer server;
    BridgeProcess bridge;
    ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("raw", "127.0.0.1", server.port()), 1)),
              Json({{"ok", "s1"}}));
    server.accept();
    std::atomic<bool> all_sent{false};
    std::thread streamer([&] {
        try {
            server.send(data);
            all_sent = true;
        } catch (const std::exception&) {
            // the session went before the end: the checks below say why
        }
    });
    struct Join {  // however the test ends: the streamer stops and is joined
        std::thread& t;
        ScriptedPeer& server;
        ~Join() {
            server.end_sending();
            t.join();
        }
    } join{streamer, server};

    bridge.wait_channel_bytes(1, kHoldBackBytes);
    // A round trip through the host: whatever it had sent before is read by now.
    bridge.call("session_resize", {{"id", "s1"}, {"cols", 81}, {"rows", 24}});
    std::size_t held = bridge.channel(1).size();
    EXPECT_LE(held, kHoldBackBytes + kLargestBatch);
    EXPECT_FALSE(all_sent.load()) << "the server could send everything to a page that acknowledged nothing";

    std::size_t acked = 0;
    while (bridge.channel(1).size() < kTotal) {
        std::size_t got = bridge.channel(1).size();
        ASSERT_LE(got - acked, kHoldBackBytes + kLargestBatch);
        if (got > acked) {
            bridge.send("session_ack", {{"id", "s1"}, {"bytes", got - acked}});
            acked = got;
        }
        bridge.wait_channel_bytes(1, got + 1);
    }
    EXPECT_EQ(bridge.channel(1).size(), kTotal);
    EXPECT_TRUE(sha256(bridge.channel(1)) == sha256(data)) << "lost or reordered bytes";
    bridge.call("session_close", {{"id", "s1"}});
    EXPECT_EQ(bridge.finish(), 0);
}

// Writes to peers that stop reading wait on the runtime: more of them than the runtime has
// threads do not stall another session.
TEST(RawSession, PeersThatStopReadingDoNotStallOtherSessions) {
    constexpr int kStuck = 12;
    constexpr int kSmallBuffer = 4096;
    std::vector<std::unique_ptr<ScriptedPeer>> silent;
    BridgeProcess bridge;
    std::string big(4 << 20, 'z');
    std::vector<std::int64_t> stuck_writes;
    for (int i = 0; i < kStuck; ++i) {
        silent.push_back(std::make_unique<ScriptedPeer>(kSmallBuffer));
        Json opened = bridge.call("session_open", open_args(quick_spec("raw", "127.0.0.1", silent.back()->port()), i + 1));
        ASSERT_TRUE(opened.contains("ok"));
        silent.back()->accept();
        for (int w = 0; w < 2; ++w) stuck_writes.push_back(bridge.send("session_write", {{"id", opened["ok"]}, {"data", big}}));
    }
    EchoServer echo;
    Json opened = bridge.call("session_open", open_args(quick_spec("raw", "127.0.0.1", echo.port()), 100));
    ASSERT_TRUE(opened.contains("ok"));
    bridge.call("session_write", {{"id", opened["ok"]}, {"data", "still here"}});
    EXPECT_EQ(bridge.wait_channel_bytes(100, 10), "still here");
    // Closing a session whose writes are stuck ends them.
    for (int i = 1; i <= kStuck; ++i)
        EXPECT_EQ(bridge.call("session_close", {{"id", "s" + std::to_string(i)}}), Json({{"ok", nullptr}}));
    // The first write of each may have fitted into the socket's buffers; the second cannot have.
    for (std::size_t i = 0; i < stuck_writes.size(); ++i) {
        Json answer = bridge.wait_answer(stuck_writes[i]);
        if (i % 2 == 0 && answer.contains("ok")) continue;
        EXPECT_EQ(answer, Json({{"err", "session is closed"}})) << "write " << i;
    }
    EXPECT_EQ(bridge.finish(), 0);
}

namespace {

// A Telnet server that counts the option commands it receives (IAC WILL/WONT/DO/DONT x). Data
// comes back as it came. `Acknowledging` answers every command in kind, as naive servers do:
// WILL and DO are refused, WONT and DONT acknowledged with DONT and WONT. `Echo` sends back every
// byte, commands included, as a port with an echo service does.
class CountingTelnetPeer {
public:
    enum class Mode { Acknowledging, Echo };
    explicit CountingTelnetPeer(Mode mode) : mode_(mode) {
        thread_ = std::thread([this] {
            try {
                server_.accept();
                serve();
            } catch (const std::exception&) {
                // the session ended: the counts stay as they were
            }
        });
    }
    // After the session: its end (or the host's) ends the connection and the thread.
    ~CountingTelnetPeer() { thread_.join(); }
    std::uint16_t port() { return server_.port(); }
    std::size_t command_bytes() const { return commands_.load() * 3; }

private:
    void serve() {
        server_.deadline = std::chrono::minutes(5);  // the session ends the connection long before
        std::uint8_t verb = 0;
        bool command = false;
        for (;;) {
            std::uint8_t b = server_.read_exact(1)[0];
            if (mode_ == Mode::Echo) server_.send(Bytes{b});
            if (verb) {
                ++commands_;
                if (mode_ == Mode::Acknowledging)
                    server_.send(Bytes{kIac, verb == kWill || verb == kWont ? kDont : kWont, b});
                verb = 0;
            } else if (command) {
                command = false;
                if (b >= kWill && b <= kDont) verb = b;
                else if (b == kIac && mode_ == Mode::Acknowledging) server_.send(Bytes{kIac, kIac});
            } else if (b == kIac) {
                command = true;
            } else if (mode_ == Mode::Acknowledging) {
                server_.send(Bytes{b});
            }
        }
    }

    Mode mode_;
    ScriptedPeer server_;
    std::atomic<std::size_t> commands_{0};
    std::thread thread_;
};

}  // namespace

// A server that acknowledges every refusal, and a port that echoes our own offer back: the
// negotiation settles after the first exchange and nothing more is sent while typing goes back
// and forth (an endless one would go on with every round trip).
TEST(TelnetSession, NegotiationEndsWithAServerThatAcknowledgesEverythingAndWithAnEcho) {
    struct Case {
        const char* name;
        CountingTelnetPeer::Mode mode;
        std::size_t most_command_bytes;  // our offer, and our answers to what came back
    };
    for (Case c : {Case{"acknowledging", CountingTelnetPeer::Mode::Acknowledging, 12},
                   Case{"echo", CountingTelnetPeer::Mode::Echo, 24}}) {
        SCOPED_TRACE(c.name);
        CountingTelnetPeer peer(c.mode);
        BridgeProcess bridge;
        ASSERT_EQ(bridge.call("session_open", open_args(quick_spec("telnet", "127.0.0.1", peer.port()), 1)),
                  Json({{"ok", "s1"}}));
        int typed = 0;
        auto round_trips = [&] {
            for (int i = 0; i < 20; ++i) {
                std::string line = "ping" + std::to_string(++typed) + ";";
                bridge.call("session_write", {{"id", "s1"}, {"data", line}});
                wait_for_text(bridge, 1, line);
            }
        };
        round_trips();
        const std::size_t settled = peer.command_bytes();
        EXPECT_LE(settled, c.most_command_bytes);
        round_trips();
        EXPECT_EQ(peer.command_bytes(), settled) << "negotiation went on after the first exchange";
        bridge.call("session_close", {{"id", "s1"}});
        EXPECT_EQ(bridge.finish(), 0);
    }
}

namespace {

// A listener whose queue of connections is full and that never accepts: the kernel drops further
// connection attempts without a word, as a host that drops packets does.
class ListenerThatNeverAccepts {
public:
    ListenerThatNeverAccepts() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(a.sin_port);
        // Connections fill the queue until one is no longer completed.
        for (int i = 0; i < 16; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            fillers_.push_back(c);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{c, POLLOUT, 0};
            if (::poll(&p, 1, 500) == 0) return;
        }
        throw std::runtime_error("the listener's queue never filled");
    }
    ~ListenerThatNeverAccepts() {
        for (int c : fillers_) ::close(c);
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace

// A direct connect to a host that never answers ends at the connect time-out, naming the host and
// port, for Telnet and raw alike (as for SSH), instead of after the system's own attempts.
TEST(RawSession, ADirectConnectToAHostThatNeverAnswersEndsAtTheConnectTimeOut) {
    ListenerThatNeverAccepts silent;
    BridgeProcess bridge;
    bridge.timeout = std::chrono::seconds(30);  // the system alone gives up only after two minutes
    int channel = 0;
    for (const char* protocol : {"raw", "telnet"}) {
        Json spec = saved_host_session(bridge, protocol, "127.0.0.1", silent.port(), {{"connect_timeout_secs", 2}});
        EXPECT_EQ(bridge.call("session_open", open_args(spec, ++channel)),
                  Json({{"err", "connection failed: 127.0.0.1:" + std::to_string(silent.port()) +
                                    " did not answer within 2s"}}))
            << protocol;
    }
    EXPECT_EQ(bridge.finish(), 0);
}
