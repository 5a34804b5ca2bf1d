// The proxy client: which targets go through the proxy, the exact handshake bytes and every refusal
// text (against a scripted proxy), and real sessions through real proxies to a loopback echo server.
#include "core/proxy.h"
#include "core/runtime.h"
#include "proto/transport.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <asio/use_future.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>
#include <future>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace vrlq;
using namespace vrlq::test;

namespace {

// A loopback target that the proxy rules do not exempt: the resolver reads this number as
// 127.0.0.1, but it is no address literal, so the proxy resolves it.
constexpr const char* kLoopbackByName = "2130706433";

// Answers with one preset value, whatever reference it is given, and records the lookups and
// verdicts. The coroutine writes the records on a runtime thread and the tests read them after
// get() on its future, so the vectors need no lock.
class FixedSecret : public SecretSource {
public:
    explicit FixedSecret(std::optional<std::string> answer) : answer_(std::move(answer)) {}
    // nullopt stands for a source that has no answer. The member is copied out, not moved, so one
    // object can serve several connections.
    asio::awaitable<std::optional<std::string>> secret(std::string ref) override {
        asked.push_back(ref);
        co_return answer_;
    }
    // Accepted and Refused get the same GiveUp back, so the verdict shows up in the record and not
    // in what this source does next.
    asio::awaitable<AfterRefusal> report(std::string, SecretVerdict verdict) override {
        verdicts.push_back(verdict);
        co_return AfterRefusal::GiveUp;
    }
    std::vector<std::string> asked;
    std::vector<SecretVerdict> verdicts;

private:
    std::optional<std::string> answer_;
};

// Builds a config that points at loopback. With a user, the password reference is set as well,
// also where a test has no password to give: the reference says where to ask, not that an answer
// exists.
ProxyConfig proxy_at(ProxyKind kind, std::uint16_t port, std::optional<std::string> user = {}) {
    ProxyConfig c;
    // The blanks are deliberate: connecting and the error texts must work with the trimmed host,
    // while the reference below is built from the trimmed form directly.
    c.host = " 127.0.0.1 ";
    c.port = port;
    c.kind = kind;
    if (user) {
        c.username = user;
        c.password_ref = proxy_password_ref(*user, "127.0.0.1", port);
    }
    return c;
}

// Connects, sends `say`, then reads `n` bytes from the target. "ok:<bytes>" or the error text.
asio::awaitable<std::string> connect_and_talk(SecretSource* creds, std::string target, ProxyConfig config,
                                              std::uint16_t port, std::string say, std::size_t n) {
    // Parameters are taken by value because the coroutine runs on a runtime thread after the
    // caller's temporaries are gone; `creds` is a bare pointer and must outlive the returned
    // future. Only ProxyError becomes text. A failed write or read after the handshake throws
    // another type, which comes out of get() and fails the test.
    try {
        auto s = co_await proxy_connect(creds, target, config, port);
        if (!say.empty()) co_await asio::async_write(s, asio::buffer(say), asio::use_awaitable);
        // Exactly `n` bytes are awaited. A handshake that took one byte too many or left one
        // behind would shift this text, so comparing it also checks where the proxy's reply ended.
        std::string got(n, '\0');
        co_await asio::async_read(s, asio::buffer(got), asio::use_awaitable);
        co_return "ok:" + got;
    } catch (const ProxyError& e) {
        co_return e.what();
    }
}

// One turn of the dialogue: the client speaks first, then the proxy answers.
struct Step {
    Bytes expect;  // what the client must send next, exactly
    Bytes reply;
};

// Joins message parts. A braced part such as {0} is a list holding one zero byte, whereas
// Bytes(18, 0) with parentheses is eighteen zero bytes; mixing the two up changes the expected
// message.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One dialogue and its result. An empty script means the client must give up before it sends a
// byte. The optional fields come last, so a row that needs just `dns` writes {}, {} for the two
// before it.
struct ScriptCase {
    std::string name;
    ProxyKind kind;
    std::string target;
    std::uint16_t port;
    std::vector<Step> script;
    std::string outcome;  // "ok:<the target's first bytes>" or the error text
    std::optional<std::string> user = {};
    // Without a value the test passes no credential source at all, and a user alone then goes out
    // with an empty password: {1, 1, 'u', 0}.
    std::optional<std::string> password = {};  // answered by the credential source
    ProxyDns dns = ProxyDns::Auto;
};

// Test output names a case by its name, not by its bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

Bytes socks5_ok(std::uint8_t atyp = 1) {
    return atyp == 1 ? Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90} : Bytes{5, 0, 0, atyp};
}

std::vector<ScriptCase> script_cases() {
    // The greeting is version, number of methods, then the methods. Without a user just method 0
    // (no authentication) is offered; with one, methods 0 and 2 (user name and password), so the
    // proxy may still choose either.
    Bytes hello5{5, 1, 0}, hello5_auth{5, 2, 0, 2};
    // Version 5, command 1 (connect), a reserved zero, type 3 (name), length 11 for "example.org",
    // then port 22 as two bytes, high byte first.
    Bytes connect_name{5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 0, 22};
    // SOCKS5 gives the length one byte, so 255 is the longest and 256 the first that cannot be
    // sent. The host name row uses the same length.
    std::string long_user(256, 'u');
    // Compared byte for byte, so the order of the headers counts too. With a user,
    // Proxy-Authorization goes between Host and Proxy-Connection.
    Bytes http_req =
        bytes_of("CONNECT example.org:22 HTTP/1.1\r\nHost: example.org:22\r\nProxy-Connection: keep-alive\r\n\r\n");
    return {
        {"socks4 address", ProxyKind::Socks4, "192.0.2.7", 22,
         {{{4, 1, 0, 22, 192, 0, 2, 7, 0}, cat({{0, 90, 0, 0, 0, 0, 0, 0}, bytes_of("pong")})}}, "ok:pong"},
        {"socks4a name with user id", ProxyKind::Socks4, "example.org", 80,
         {{cat({{4, 1, 0, 80, 0, 0, 0, 1}, bytes_of("bob"), {0}, bytes_of("example.org"), {0}}),
           cat({{0, 90, 0, 0, 0, 0, 0, 0}, bytes_of("pong")})}},
         "ok:pong", "bob"},
        {"socks4a for an address when the proxy resolves", ProxyKind::Socks4, "192.0.2.7", 22,
         {{cat({{4, 1, 0, 22, 0, 0, 0, 1, 0}, bytes_of("192.0.2.7"), {0}}), cat({{0, 90, 0, 0, 0, 0, 0, 0}, bytes_of("pong")})}},
         "ok:pong", {}, {}, ProxyDns::Proxy},
        {"socks4 name resolved here", ProxyKind::Socks4, kLoopbackByName, 22,
         {{{4, 1, 0, 22, 127, 0, 0, 1, 0}, cat({{0, 90, 0, 0, 0, 0, 0, 0}, bytes_of("pong")})}}, "ok:pong", {}, {},
         ProxyDns::Local},
        {"socks4 ipv6", ProxyKind::Socks4, "2001:db8::1", 22, {}, "SOCKS4 cannot carry an IPv6 address — use SOCKS5"},
        {"socks4 refused", ProxyKind::Socks4, "192.0.2.7", 22, {{{4, 1, 0, 22, 192, 0, 2, 7, 0}, {0, 91, 0, 0, 0, 0, 0, 0}}},
         "the proxy refused the connection"},
        {"socks4 identd", ProxyKind::Socks4, "192.0.2.7", 22, {{{4, 1, 0, 22, 192, 0, 2, 7, 0}, {0, 92, 0, 0, 0, 0, 0, 0}}},
         "the proxy wants an identd response, which this client does not provide"},
        {"socks4 not socks", ProxyKind::Socks4, "192.0.2.7", 22, {{{4, 1, 0, 22, 192, 0, 2, 7, 0}, {4, 90, 0, 0, 0, 0, 0, 0}}},
         "the proxy sent something that is not a SOCKS4 reply"},
        {"socks4 short reply", ProxyKind::Socks4, "192.0.2.7", 22, {{{4, 1, 0, 22, 192, 0, 2, 7, 0}, {0, 90, 0}}},
         "the proxy closed the connection: End of file"},

        {"socks5 name, bound name of 10 bytes", ProxyKind::Socks5, "example.org", 22,
         {{hello5, {5, 0}}, {connect_name, cat({socks5_ok(3), {10}, bytes_of("0123456789"), {0, 1}, bytes_of("pong")})}},
         "ok:pong"},
        {"socks5 ipv6 address", ProxyKind::Socks5, "2001:db8::1", 22,
         {{hello5, {5, 0}},
          {{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22},
           cat({socks5_ok(4), Bytes(18, 0), bytes_of("pong")})}},
         "ok:pong"},
        {"socks5 address as text when the proxy resolves", ProxyKind::Socks5, "192.0.2.7", 22,
         {{hello5, {5, 0}}, {cat({{5, 1, 0, 3, 9}, bytes_of("192.0.2.7"), {0, 22}}), cat({socks5_ok(), bytes_of("pong")})}},
         "ok:pong", {}, {}, ProxyDns::Proxy},
        {"socks5 password from the credential source", ProxyKind::Socks5, "192.0.2.7", 22,
         {{hello5_auth, {5, 2}}, {{1, 1, 'u', 2, 'p', 'w'}, {1, 0}},
          {{5, 1, 0, 1, 192, 0, 2, 7, 0, 22}, cat({socks5_ok(), bytes_of("pong")})}},
         "ok:pong", "u", "pw"},
        {"socks5 user without a password sends an empty one", ProxyKind::Socks5, "192.0.2.7", 22,
         {{hello5_auth, {5, 2}}, {{1, 1, 'u', 0}, {1, 1}}}, "the proxy rejected the credentials", "u"},
        {"socks5 wants credentials", ProxyKind::Socks5, "example.org", 22, {{hello5, {5, 2}}},
         "the proxy wants a username and password, and none are set"},
        {"socks5 user too long", ProxyKind::Socks5, "example.org", 22, {{hello5_auth, {5, 2}}},
         "the proxy username or password is longer than SOCKS5 allows", long_user},
        {"socks5 no method", ProxyKind::Socks5, "example.org", 22, {{hello5, {5, 255}}},
         "the proxy accepted none of the authentication methods offered"},
        {"socks5 other method", ProxyKind::Socks5, "example.org", 22, {{hello5, {5, 3}}},
         "the proxy asked for authentication method 3, which is not supported"},
        {"socks5 not socks", ProxyKind::Socks5, "example.org", 22, {{hello5, {4, 0}}},
         "the proxy sent something that is not a SOCKS5 reply"},
        {"socks5 refused 5", ProxyKind::Socks5, "example.org", 22, {{hello5, {5, 0}}, {connect_name, {5, 5, 0, 1}}},
         "the proxy refused: the connection was refused"},
        {"socks5 refused 9", ProxyKind::Socks5, "example.org", 22, {{hello5, {5, 0}}, {connect_name, {5, 9, 0, 1}}},
         "the proxy refused: an unrecognised error"},
        {"socks5 refused 2", ProxyKind::Socks5, "example.org", 22, {{hello5, {5, 0}}, {connect_name, {5, 2, 0, 1}}},
         "the proxy refused: the proxy's rules do not allow this connection"},
        {"socks5 bad address type", ProxyKind::Socks5, "example.org", 22, {{hello5, {5, 0}}, {connect_name, {5, 0, 0, 2}}},
         "the proxy sent something that is not a SOCKS5 reply"},
        {"socks5 name resolved here", ProxyKind::Socks5, kLoopbackByName, 22,
         {{hello5, {5, 0}}, {{5, 1, 0, 1, 127, 0, 0, 1, 0, 22}, cat({socks5_ok(), bytes_of("pong")})}}, "ok:pong", {}, {},
         ProxyDns::Local},
        {"socks5 name too long", ProxyKind::Socks5, std::string(256, 'h'), 22, {{hello5, {5, 0}}},
         "the hostname is too long for SOCKS5"},

        {"http ipv6 with a user and no password", ProxyKind::Http, "2001:db8::1", 22,
         {{bytes_of("CONNECT [2001:db8::1]:22 HTTP/1.1\r\nHost: [2001:db8::1]:22\r\n"
                    "Proxy-Authorization: Basic dTo=\r\nProxy-Connection: keep-alive\r\n\r\n"),
           bytes_of("HTTP/1.0 200 Connection established\r\n\r\npong")}},
         "ok:pong", "u"},
        {"http name resolved here", ProxyKind::Http, kLoopbackByName, 22,
         {{bytes_of("CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\nProxy-Connection: keep-alive\r\n\r\n"),
           bytes_of("HTTP/1.1 200 OK\r\n\r\npong")}},
         "ok:pong", {}, {}, ProxyDns::Local},
        {"http name sent by the proxy's choice", ProxyKind::Http, kLoopbackByName, 22,
         {{bytes_of("CONNECT 2130706433:22 HTTP/1.1\r\nHost: 2130706433:22\r\nProxy-Connection: keep-alive\r\n\r\n"),
           bytes_of("HTTP/1.1 200 OK\r\n\r\npong")}},
         "ok:pong", {}, {}, ProxyDns::Proxy},
        {"http forbidden", ProxyKind::Http, "example.org", 22,
         {{http_req, bytes_of("HTTP/1.1 403 Forbidden \r\nVia: x\r\n\r\n")}},
         "the proxy answered `HTTP/1.1 403 Forbidden`"},
        {"http wants credentials", ProxyKind::Http, "example.org", 22,
         {{http_req, bytes_of("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")}},
         "the proxy requires authentication — set a username and password"},
        {"http no status word", ProxyKind::Http, "example.org", 22, {{http_req, bytes_of("HTTP/1.1\r\n\r\n")}},
         "the proxy answered `HTTP/1.1`"},
        {"http invalid utf-8 is replaced", ProxyKind::Http, "example.org", 22,
         {{http_req, bytes_of("HTTP/1.1 502 Bad\xff\xc3 gateway\r\n\r\n")}},
         "the proxy answered `HTTP/1.1 502 Bad\xEF\xBF\xBD\xEF\xBF\xBD gateway`"},
        {"http head too long", ProxyKind::Http, "example.org", 22, {{http_req, Bytes(9000, 'a')}},
         "the proxy sent something that is not a HTTP reply"},
        {"http ends early", ProxyKind::Http, "example.org", 22, {{http_req, bytes_of("HTTP/1.1 200 OK\r\n")}},
         "the proxy sent something that is not a HTTP reply"},
    };
}

class ScriptedProxy : public ::testing::TestWithParam<ScriptCase> {};

// The client runs on the runtime while this thread plays the proxy with blocking calls, so the two
// sides must stay in step through the script.
TEST_P(ScriptedProxy, SpeaksExactlyAndReportsInItsOwnWords) {
    const ScriptCase& c = GetParam();
    Runtime rt(2);
    ScriptedPeer proxy;
    ProxyConfig config = proxy_at(c.kind, proxy.port(), c.user);
    config.dns = c.dns;
    FixedSecret secret(c.password);
    // Nothing is sent after the handshake, since the script itself supplies the four bytes that
    // are read back.
    auto result = asio::co_spawn(rt.executor(),
                                 connect_and_talk(c.password ? &secret : nullptr, c.target, config, c.port, "", 4),
                                 asio::use_future);
    // Needed for an empty script too: the SOCKS4 refusal of an IPv6 address comes when the
    // connection to the proxy is already made.
    proxy.accept();
    for (auto& step : c.script) {
        // Reads just as many bytes as the step expects. Surplus bytes from the client are left for
        // the next step, or for the final check after a refusal, and fail there.
        EXPECT_EQ(proxy.read_exact(step.expect.size()), step.expect);
        proxy.send(step.reply);
        // After a mismatch the two sides are out of step, and the next read could wait for bytes
        // that are not coming.
        if (::testing::Test::HasFailure()) break;
    }
    // rfind with position 0 is a prefix test: "ok:pong" gives 0, an error text gives npos.
    bool refused = c.outcome.rfind("ok:", 0) != 0;
    // Must come before waiting for the result: a client holding {0, 90, 0}, three bytes of an
    // eight-byte reply, reads on until it sees the end, while this thread would be waiting for the
    // client.
    if (refused) proxy.end_sending();  // for replies cut short
    EXPECT_EQ(result.get(), c.outcome);
    if (refused) {
        // The coroutine has finished and its socket is gone, so this read meets the end of the
        // stream. For the over-long user it shows that no part of the credentials was sent once
        // method 2 was chosen.
        EXPECT_EQ(proxy.read_to_end(), Bytes{}) << "nothing more is sent after a refusal";
    }
    if (c.password) {
        // Comparing the whole vector requires exactly one lookup per connection. A row with a
        // password must also have a user, or value() throws because there is no reference.
        EXPECT_EQ(secret.asked, std::vector<std::string>{config.password_ref.value()});
    }
}

// Runs each row as a test of its own, so a failure names the dialogue that broke.
INSTANTIATE_TEST_SUITE_P(Handshakes, ScriptedProxy, ::testing::ValuesIn(script_cases()),
                         [](const auto& info) {
                             // GoogleTest accepts letters, digits and underscores here and needs
                             // distinct names: "socks4 address" becomes "socks4_address". Two rows
                             // whose names differ only in punctuation would collide.
                             std::string n = info.param.name;
                             // isalnum takes a value in the unsigned char range or EOF; a negative
                             // char would be undefined behaviour, hence the cast.
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(ProxyRules, WhichTargetsGoThroughTheProxy) {
    ProxyConfig c;
    c.host = "proxy";
    c.kind = ProxyKind::Socks5;
    // Blanks around a pattern, letter case and the empty entry between two commas must not matter.
    // "*" stands for any run and "?" for exactly one character, so "db?" takes db1 but not db12,
    // and "*.Internal" needs the dot, which leaves "internal" proxied.
    c.exclude = " *.Internal , 10.* ,,db?";
    struct Case {
        const char* target;
        bool proxied;
    };
    // The loopback exemption works on the spelling, not on resolution: "127.anything" is exempt
    // through its prefix, while "127" without a dot, "[::1]" and "localhost.localdomain" still go
    // through the proxy.
    for (auto [target, proxied] : std::initializer_list<Case>{
             {"example.org", true}, {"LOCALHOST", false}, {" localhost ", false}, {"127.0.0.5", false},
             {"127.anything", false}, {"::1", false}, {"[::1]", true}, {"localhost.localdomain", true},
             {"db.internal", false}, {"DB.INTERNAL", false}, {"internal", true}, {"10.1.2.3", false},
             {"db1", false}, {"db12", true}, {"127", true}})
        EXPECT_EQ(c.applies_to(target), proxied) << target;

    c.exclude = "*";
    EXPECT_FALSE(c.applies_to("example.org"));
    // Blanks and commas hold no pattern at all; were an empty entry taken as a pattern for
    // everything, the proxy would be switched off.
    c.exclude = " , ,";
    EXPECT_TRUE(c.applies_to("example.org"));
    // A pattern must cover the whole target: a, "xx", b, "yy", c uses up "axxbyyc", while
    // "axxbyycd" leaves a "d" over.
    c.exclude = "a*b*c";
    EXPECT_FALSE(c.applies_to("axxbyyc"));
    EXPECT_TRUE(c.applies_to("axxbyycd"));
    // The exclusion still set does not match example.org, so this result comes from the blank host
    // alone. The host is put back afterwards so that the next check depends on the kind alone.
    c.host = "   ";
    EXPECT_FALSE(c.applies_to("example.org"));
    c.host = "proxy";
    c.kind = ProxyKind::None;
    EXPECT_FALSE(c.applies_to("example.org"));
}

TEST(ProxyRules, SettingsWordsAndBasicCredentials) {
    // Words are trimmed and compared without regard to case. An unknown word such as "socks" gives
    // None, just as an empty setting does, and not an error.
    for (auto [word, kind] : std::initializer_list<std::pair<const char*, ProxyKind>>{
             {"socks4", ProxyKind::Socks4}, {" SOCKS4A ", ProxyKind::Socks4}, {"Socks5", ProxyKind::Socks5},
             {"http", ProxyKind::Http}, {"https", ProxyKind::Http}, {"CONNECT", ProxyKind::Http},
             {"none", ProxyKind::None}, {"", ProxyKind::None}, {"socks", ProxyKind::None}})
        EXPECT_EQ(parse_proxy_kind(word), kind) << word;
    EXPECT_EQ(parse_proxy_dns(" Proxy "), ProxyDns::Proxy);
    EXPECT_EQ(parse_proxy_dns("LOCAL"), ProxyDns::Local);
    // A word that is not recognised falls back to Auto.
    EXPECT_EQ(parse_proxy_dns("remote"), ProxyDns::Auto);
    EXPECT_EQ(proxy_basic_credentials("Aladdin", "open sesame"), "QWgmTVQrizupeAZnTFYvy4DjXS==");
    // The colon is there even without a password: the two bytes "u:" encode to "dTo=", the value
    // that the IPv6 HTTP dialogue expects on the wire.
    EXPECT_EQ(proxy_basic_credentials("u", ""), "dTo=");
    // The text is a lookup key, so its spelling, punctuation and " (proxy)" suffix are part of the
    // contract.
    EXPECT_EQ(proxy_password_ref("ann", "gw.example", 3128), "ask:password:ann@gw.example:3128 (proxy)");
}

// A session's proxy from its settings: a port past the range is capped for the connection, while
// the password reference keeps the port as stored (the vault entry saved under it stays found); an
// empty user name gives neither a user nor a reference.
TEST(ProxyParsing, SettingsGiveTheProxyAndItsPasswordReference) {
    ResolvedProfile s = resolve_profile({});
    s.proxy_host = "gw.example";
    // 65535 is the highest port. Plain narrowing to 16 bits would give 70000 - 65536 = 4464, a
    // valid but unrelated port, which is why the expected value is the cap.
    s.proxy_port = 70000;
    s.proxy_username = "ann";
    ProxyConfig c = proxy_config(s);
    EXPECT_EQ(c.port, 65535);
    EXPECT_EQ(c.username, "ann");
    EXPECT_EQ(c.password_ref, "ask:password:ann@gw.example:70000 (proxy)");
    // Set but empty is a different input from never set; both fields of the new config must come
    // out as nullopt, not as empty strings.
    s.proxy_username = "";
    c = proxy_config(s);
    EXPECT_EQ(c.username, std::nullopt);
    EXPECT_EQ(c.password_ref, std::nullopt);
}

TEST(ProxyConnect, UnreachableProxyAndTargetNameTheirAddress) {
    Runtime rt(1);
    // Both connections below aim at this one port, so the wording of the error is what tells which
    // path was taken.
    std::uint16_t closed = free_port();
    auto via = asio::co_spawn(rt.executor(),
                              connect_and_talk(nullptr, "example.org", proxy_at(ProxyKind::Socks5, closed), 22, "", 1),
                              asio::use_future);
    EXPECT_EQ(via.get(), "reaching the proxy at 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
    // Same proxy config, but a loopback target skips the proxy. The target itself is dialled and
    // refuses, so the text has no "reaching the proxy" part.
    auto direct = asio::co_spawn(rt.executor(),
                                 connect_and_talk(nullptr, "127.0.0.1", proxy_at(ProxyKind::Socks5, closed), closed, "", 1),
                                 asio::use_future);
    EXPECT_EQ(direct.get(), "Connection refused");
}

TEST(ProxyConnect, ABoundEndsAProxyThatNeverAnswers) {
    Runtime rt(1);
    ScriptedPeer silent;
    EchoServer echo;
    // The lambda captures nothing and takes its arguments by value. A coroutine reaches captures
    // through the lambda object, which need not live as long as the suspended coroutine does.
    auto bounded = [](std::chrono::seconds limit, std::string target, ProxyConfig config,
                      std::uint16_t port) -> asio::awaitable<std::string> {
        // An empty result means that the bound ran out; a failed connect throws instead, so the
        // two cannot be confused.
        auto s = co_await proxy_connect_within(limit, nullptr, std::move(target), std::move(config), port);
        co_return s ? "connected" : "timed out";
    };
    auto run = [&](std::chrono::seconds limit, std::string target, ProxyConfig config, std::uint16_t port) {
        return asio::co_spawn(rt.executor(), bounded(limit, std::move(target), std::move(config), port),
                              asio::use_future)
            .get();
    };
    // The proxy takes the connection and says nothing: the handshake is inside the bound.
    EXPECT_EQ(run(std::chrono::seconds(1), "example.org", proxy_at(ProxyKind::Socks5, silent.port()), 22), "timed out");
    // Accepting this late works because the kernel completes the connection in the listen queue.
    // The greeting, sent within the one-second bound, is still buffered there.
    silent.accept();
    EXPECT_EQ(silent.read_to_end(), (Bytes{5, 1, 0})) << "the abandoned connection is closed";
    EXPECT_EQ(run(std::chrono::seconds(30), "127.0.0.1", {}, echo.port()), "connected");
    // Zero means no bound: it must not expire before the connection is made.
    EXPECT_EQ(run(std::chrono::seconds(0), "127.0.0.1", {}, echo.port()), "connected");
}

// A proxy that refuses, or closes during the handshake, ends a bounded connect with its own
// words at once: the bound is for a proxy that says nothing.
TEST(ProxyConnect, ABoundedConnectReportsTheProxysFailureNotTheBound) {
    Runtime rt(1);
    struct Case {
        Bytes reply;
        const char* outcome;
    };
    // {5, 255} is a complete answer that refuses the offered methods. {5} is half of a two-byte
    // answer, so the client finds the end of the stream where the second byte should be.
    for (const Case& c : {Case{{5, 255}, "the proxy accepted none of the authentication methods offered"},
                          Case{{5}, "the proxy closed the connection: End of file"}}) {
        ScriptedPeer proxy;
        auto result = asio::co_spawn(
            rt.executor(),
            [&]() -> asio::awaitable<std::string> {
                // `proxy` is captured by reference, which holds because result.get() below waits
                // for the coroutine before the peer goes out of scope.
                try {
                    // The hour makes a mistake plain: a connect that waited for the bound before
                    // reporting would stall the test instead of passing late.
                    auto s = co_await proxy_connect_within(std::chrono::hours(1), nullptr, "example.org",
                                                           proxy_at(ProxyKind::Socks5, proxy.port()), 22);
                    co_return s ? "connected" : "timed out";
                } catch (const ProxyError& e) {
                    co_return e.what();
                }
            },
            asio::use_future);
        proxy.accept();
        // Takes the three-byte greeting {5, 1, 0}, so the answer is sent only after the client has
        // asked.
        proxy.read_exact(3);
        proxy.send(c.reply);
        proxy.end_sending();
        EXPECT_EQ(result.get(), c.outcome);
    }
}

TEST(ProxyConnect, ExcludedTargetsAreReachedDirectly) {
    Runtime rt(1);
    EchoServer echo;
    // The proxy port has nobody behind it: reaching the echo at all shows it was not used.
    ProxyConfig config = proxy_at(ProxyKind::Http, free_port());
    for (const char* target : {"127.0.0.1", "localhost"})
        EXPECT_EQ(asio::co_spawn(rt.executor(), connect_and_talk(nullptr, target, config, echo.port(), "ping", 4),
                                 asio::use_future)
                      .get(),
                  "ok:ping")
            << target;
}

// Real proxies, each reaching the loopback echo server.
class RealProxy : public ::testing::Test {
protected:
    // Blocks until the exchange is over, so `creds` may be a local of the calling test. "ping"
    // must come back from the echo server, which proves the path in both directions.
    std::string through(ProxyConfig config, std::string target, std::uint16_t port, SecretSource* creds = nullptr) {
        return asio::co_spawn(rt_.executor(), connect_and_talk(creds, std::move(target), std::move(config), port, "ping", 4),
                              asio::use_future)
            .get();
    }
    Runtime rt_{2};
    // Holds the logs and config files of the proxies. The child processes are locals of the tests,
    // so they are destroyed before this directory is.
    TempDir dir_;
    EchoServer echo_;
};

TEST_F(RealProxy, MicrosocksWithUserAndPassword) {
    std::uint16_t port = free_port();
    Child microsocks({program_path("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "ann", "-P",
                      "s3cret"},
                     dir_ / "microsocks.log");
    // Starting the process does not mean that it listens yet; connecting sooner could be refused
    // and look like a proxy error.
    ASSERT_TRUE(wait_for_port("127.0.0.1", port));
    ProxyConfig config = proxy_at(ProxyKind::Socks5, port, "ann");
    FixedSecret right("s3cret"), wrong("guess");
    EXPECT_EQ(through(config, kLoopbackByName, echo_.port(), &right), "ok:ping");
    EXPECT_EQ(right.asked, std::vector<std::string>{"ask:password:ann@127.0.0.1:" + std::to_string(port) + " (proxy)"});
    EXPECT_EQ(through(config, kLoopbackByName, echo_.port(), &wrong), "the proxy rejected the credentials");
    // The proxy's verdict goes back to where the password came from, which keeps only a taken one.
    EXPECT_EQ(right.verdicts, std::vector<SecretVerdict>{SecretVerdict::Accepted});
    EXPECT_EQ(wrong.verdicts, std::vector<SecretVerdict>{SecretVerdict::Refused});
    // Without a user the client offers just method 0, which this proxy, started with a user and
    // password, does not take.
    EXPECT_EQ(through(proxy_at(ProxyKind::Socks5, port), kLoopbackByName, echo_.port()),
              "the proxy accepted none of the authentication methods offered");
}

TEST_F(RealProxy, MicrosocksCarriesAnIpv6AddressAndReportsARefusal) {
    std::uint16_t port = free_port();
    Child microsocks({program_path("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(port)},
                     dir_ / "microsocks.log");
    ASSERT_TRUE(wait_for_port("127.0.0.1", port));
    EchoServer echo6("::1");
    // The long form of ::1 is not one of the loopback spellings that skip the proxy.
    EXPECT_EQ(through(proxy_at(ProxyKind::Socks5, port), "0:0:0:0:0:0:0:1", echo6.port()), "ok:ping");
    // Nobody listens on the fresh port. Just the prefix is compared, because the reason after it
    // depends on the code this proxy chooses.
    std::string refused = through(proxy_at(ProxyKind::Socks5, port), kLoopbackByName, free_port());
    EXPECT_EQ(refused.rfind("the proxy refused: ", 0), 0u) << refused;
}

TEST_F(RealProxy, OpenSshDynamicForwardSpeaksSocks4aAndSocks5) {
    SshServer sshd;
    std::uint16_t port = free_port();
    auto forward = sshd.start_dynamic_forward(port);
    // Under Auto the name is passed on unresolved, which in SOCKS4 takes the 4a form, so the
    // forward has to resolve it.
    EXPECT_EQ(through(proxy_at(ProxyKind::Socks4, port), kLoopbackByName, echo_.port()), "ok:ping");
    EXPECT_EQ(through(proxy_at(ProxyKind::Socks5, port), kLoopbackByName, echo_.port()), "ok:ping");
    ProxyConfig by_proxy = proxy_at(ProxyKind::Socks5, port);
    by_proxy.dns = ProxyDns::Proxy;
    EXPECT_EQ(through(by_proxy, kLoopbackByName, echo_.port()), "ok:ping");
}

// Dante speaks plain SOCKS4 only: a name goes through it once it is resolved on this machine.
TEST_F(RealProxy, DantePlainSocks4TakesNamesResolvedHere) {
    std::uint16_t port = free_port();
    auto dante = start_dante(dir_.path(), port);
    ProxyConfig config = proxy_at(ProxyKind::Socks4, port);
    EXPECT_EQ(through(config, kLoopbackByName, echo_.port()), "the proxy refused the connection") << "SOCKS4a";
    config.dns = ProxyDns::Local;
    EXPECT_EQ(through(config, kLoopbackByName, echo_.port()), "ok:ping");
    config.kind = ProxyKind::Socks5;
    EXPECT_EQ(through(config, kLoopbackByName, echo_.port()), "ok:ping");
}

TEST_F(RealProxy, TinyproxyConnectWithBasicCredentials) {
    std::uint16_t port = free_port();
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the proxy starts and reads it.
    std::ofstream(dir_ / "tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\n"
                                           << "Allow 127.0.0.1\nBasicAuth ann s3cret\nMaxClients 8\n"
                                           << "User nobody\nGroup nogroup\n";
    // -d keeps tinyproxy in the foreground, so the process started here is the one that serves; a
    // daemon would detach from it.
    Child tinyproxy({program_path("tinyproxy"), "-d", "-c", (dir_ / "tinyproxy.conf").string()}, dir_ / "tinyproxy.log");
    ASSERT_TRUE(wait_for_port("127.0.0.1", port));
    FixedSecret right("s3cret");
    EXPECT_EQ(through(proxy_at(ProxyKind::Http, port, "ann"), kLoopbackByName, echo_.port(), &right), "ok:ping");
    EXPECT_EQ(through(proxy_at(ProxyKind::Http, port), kLoopbackByName, echo_.port()),
              "the proxy requires authentication — set a username and password");
}

}  // namespace

TEST(TcpOptions, KeepalivesStartAfterTwoIdleMinutes) {
    // Never run: connect() on the socket is synchronous, and the socket just needs a context to
    // belong to.
    asio::io_context io;
    EchoServer echo;
    // Both values are tried on fresh sockets, so the first round checks that false leaves
    // keepalive off and not merely that true turns it on.
    for (bool enabled : {false, true}) {
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), echo.port()});
        // The result is false when the options were set without an error.
        EXPECT_FALSE(set_tcp_keepalive(s, enabled));
        // Neither -1 is a value the checks accept, so a getsockopt call that fails and writes
        // nothing is caught by the comparison.
        int on = -1, idle = -1;
        socklen_t len = sizeof on;
        getsockopt(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
        EXPECT_EQ(on, enabled ? 1 : 0);
        if (enabled) {
            // getsockopt overwrites the length with the size it returned, so it is set again
            // before the next call.
            len = sizeof idle;
            getsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
            // TCP_KEEPIDLE is in seconds: 120 is the two idle minutes before the first probe.
            EXPECT_EQ(idle, 120);
        }
    }
}
