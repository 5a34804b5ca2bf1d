// What tunnels read: forward specs, X displays, the SOCKS5 handshake and the X11 setup check.
#include "ssh/forward/forward_spec.h"
#include "ssh/forward/socks5.h"
#include "ssh/forward/x11_auth.h"

#include <gtest/gtest.h>

using namespace vrlq::ssh;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Takes ints so a row can mix character literals with values up to 0xFF; each one is cut to its
// low eight bits.
Bytes bytes(std::initializer_list<int> b) {
    Bytes out;
    for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

}  // namespace

TEST(ForwardSpecs, EachLineIsASpecOrOneReason) {
    struct Case {
        const char* line;
        std::optional<ForwardSpec> spec;
        // Null exactly when spec is set; only the branch for refused lines reads it.
        const char* reason;
    };
    // The bind address is optional: three fields take the caller's default, four name their own.
    // `8080:::1:80` splits into five, so a bare IPv6 host is refused for its shape. Ports 0 and
    // 65536 get the same reason as text that is no number at all.
    const Case cases[] = {
        {"8080:db.internal:5432", ForwardSpec{"127.0.0.1", "db.internal", 8080, 5432}, nullptr},
        {"0.0.0.0:8080:db:5432", ForwardSpec{"0.0.0.0", "db", 8080, 5432}, nullptr},
        {"  8080:web:80   # dev box", ForwardSpec{"127.0.0.1", "web", 8080, 80}, nullptr},
        {" +8080:web:80", ForwardSpec{"127.0.0.1", "web", 8080, 80}, nullptr},
        {"8080:web: 80 ", ForwardSpec{"127.0.0.1", "web", 8080, 80}, nullptr},
        {"8080:web", std::nullopt, "expected port:host:hostport"},
        {"8080:::1:80", std::nullopt, "expected port:host:hostport"},
        {"0:web:80", std::nullopt, "the listening port is not a number"},
        {"x:web:80", std::nullopt, "the listening port is not a number"},
        {"65536:web:80", std::nullopt, "the listening port is not a number"},
        {"8080:web:0", std::nullopt, "the destination port is not a number"},
        {"8080::80", std::nullopt, "the destination host is empty"},
        {"::80", std::nullopt, "the destination host is empty"},  // host checked before the ports
    };
    for (const auto& c : cases) {
        // The last argument is the wording used for a bad listening port, so local and remote
        // forwards share one parser and differ only in that message.
        auto parsed = parse_forward_specs(c.line, "127.0.0.1", kLocalPortReason);
        if (c.spec) {
            // Must be an ASSERT: with an empty list the index on the next line would read past the
            // end.
            ASSERT_EQ(parsed.valid.size(), 1u) << c.line;
            EXPECT_EQ(parsed.valid[0], *c.spec) << c.line;
        } else {
            ASSERT_EQ(parsed.invalid.size(), 1u) << c.line;
            EXPECT_EQ(parsed.invalid[0].reason, c.reason) << c.line;
        }
    }
    // Comments and blank lines are skipped; invalid lines keep their order and their trimmed text.
    auto many = parse_forward_specs("# only a comment\n\n 1:a:2\nbad \n  \n9000:b:3000", "0.0.0.0", kRemotePortReason);
    // The default address reaches every valid line of the text, and the bad line between the two
    // does not stop the parse.
    EXPECT_EQ(many.valid, (std::vector<ForwardSpec>{{"0.0.0.0", "a", 1, 2}, {"0.0.0.0", "b", 9000, 3000}}));
    ASSERT_EQ(many.invalid.size(), 1u);
    EXPECT_EQ(fmt_forward_error(many.invalid[0]), "`bad` is not a valid forward: expected port:host:hostport");
    // The same bad line as in the table, now worded for the remote side.
    EXPECT_EQ(parse_forward_specs("x:web:80", "127.0.0.1", kRemotePortReason).invalid[0].reason,
              "the remote port is not a number");
    EXPECT_EQ(fmt_forward_error(ForwardListenFailed{"127.0.0.1:8080", "Address already in use"}),
              "could not listen on 127.0.0.1:8080: Address already in use");
}

TEST(X11Display, DisplaysAndWhereTheyAreReached) {
    struct Case {
        const char* text;
        bool ok;
        // A socket path for a local display, otherwise host and TCP port; null for text that must
        // be refused.
        const char* where;
        std::uint32_t screen;
    };
    const Case cases[] = {
        {"", true, "/tmp/.X11-unix/X0", 0},
        {":1", true, "/tmp/.X11-unix/X1", 0},
        {"localhost:10.2", true, "/tmp/.X11-unix/X10", 2},
        {"unix:3", true, "/tmp/.X11-unix/X3", 0},
        {"host:+3", true, "host:6003", 0},
        {"127.0.0.1:0", true, "127.0.0.1:6000", 0},
        {"::1:0", true, "::1:6000", 0},
        {"otherhost:59535", true, "otherhost:65535", 0},
        {"localhost", false, nullptr, 0},
        {"localhost:", false, nullptr, 0},
        {"localhost:0.", false, nullptr, 0},
        {"localhost:59536", false, nullptr, 0},
        {"h:0.4294967296", false, nullptr, 0},
    };
    for (const auto& c : cases) {
        auto t = parse_x11_display(c.text);
        ASSERT_EQ(t.has_value(), c.ok) << c.text;
        // A refused text leaves the optional empty, so there is nothing to dereference below.
        if (!t) continue;
        EXPECT_EQ(t->where(), c.where) << c.text;
        EXPECT_EQ(t->screen, c.screen) << c.text;
    }
    EXPECT_EQ(parse_x11_display(":7")->display_name, ":7");
    EXPECT_EQ(parse_x11_display("host:7")->display_name, "host:7");
    EXPECT_EQ(bad_display_notice(" localhost "),
              "[x11] `localhost` is not a display \u2014 expected something like `localhost:0`");
}

TEST(Socks5, AHandshakeNamesTheDestinationAndNeverAnswersSuccessItself) {
    // Version 5 and method 0, no authentication: the only bytes a good handshake sends back by
    // itself.
    const Bytes ok_methods = {5, 0}, failed = socks5_reply(Socks5Reply::GeneralFailure);
    struct Case {
        Bytes in;
        Bytes reply;
        std::optional<std::string> failure;
        // Empty when the handshake must fail. An empty string is different: a name of length zero
        // still counts as a destination.
        std::optional<std::string> host;
        std::uint16_t port = 0;
    };
    // Ports are high byte first: 0x1F, 0x90 is 31 * 256 + 144 = 8080. The bad command and bad
    // address type rows stop before any address, so the failure must come without waiting for one.
    // Their reply is still just the method answer; no failure reply is added.
    const Case cases[] = {
        {bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}), ok_methods, {}, "127.0.0.1", 8080},
        {bytes({5, 2, 2, 0, 5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 80}), ok_methods, {}, "localhost", 80},
        {bytes({5, 1, 0, 5, 1, 0, 3, 0, 0, 0}), ok_methods, {}, "", 0},
        {bytes({5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}), ok_methods, {}, "::1", 22},
        {bytes({4, 1, 0}), {}, "not SOCKS5 (version byte 4)", {}},
        {bytes({5, 1, 2}), bytes({5, 0xFF}), "client offered no unauthenticated method", {}},
        {bytes({5, 1, 0, 5, 2, 0, 1}), ok_methods, "only CONNECT is supported, got command 2", {}},
        {bytes({5, 1, 0, 5, 1, 0, 5}), ok_methods, "unsupported address type 5", {}},
        {bytes({5, 1, 0, 5, 1, 0, 3, 1, 0xFF, 0, 80}), ok_methods, "hostname is not UTF-8", {}},
    };
    for (const auto& c : cases) {
        // Fed in one piece and byte by byte, the outcome is the same.
        for (bool split : {false, true}) {
            // The handshake keeps unfinished input between feeds, so each run needs a fresh one.
            Socks5Handshake h;
            Bytes reply;
            std::optional<std::string> failure;
            std::optional<Socks5Handshake::Destination> dest;
            // Stops at the first outcome, so in split mode nothing is fed after a failure or a
            // destination.
            for (std::size_t i = 0; i < c.in.size() && !failure && !dest;) {
                std::size_t n = split ? 1 : c.in.size();
                auto step = h.feed({c.in.data() + i, n});
                i += n;
                // Gathered over all steps, because byte by byte the method answer comes out
                // earlier than the outcome.
                reply.insert(reply.end(), step.reply.begin(), step.reply.end());
                failure = step.failure;
                dest = step.destination;
            }
            EXPECT_EQ(reply, c.reply) << c.in.size() << " split " << split;
            EXPECT_EQ(failure, c.failure);
            // Guards the dereference of c.host below, which is empty in the failing rows.
            ASSERT_EQ(dest.has_value(), c.host.has_value());
            if (dest) {
                EXPECT_EQ(dest->host, *c.host);
                EXPECT_EQ(dest->port, c.port);
            }
        }
    }
    // Ten bytes: version, reply code, a zero, address type 1 (IPv4), then four address and two
    // port bytes, all zero.
    EXPECT_EQ(failed, bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(socks5_reply(Socks5Reply::Succeeded), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    // What the client sends after its request stays for the channel.
    Socks5Handshake h;
    // The greeting takes 3 bytes and the request 10, so `GET` starts right after the port.
    auto step = h.feed(bytes({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80, 'G', 'E', 'T'}));
    ASSERT_TRUE(step.destination);
    EXPECT_EQ(h.leftover(), bytes({'G', 'E', 'T'}));
}

namespace {

// An X11 connection setup as a client sends it, in either byte order.
Bytes x11_setup(bool msb, const std::string& name, const Bytes& data) {
    Bytes b = {static_cast<std::uint8_t>(msb ? 'B' : 'l'), 0};
    auto put16 = [&](std::size_t v) {
        auto hi = static_cast<std::uint8_t>(v >> 8), lo = static_cast<std::uint8_t>(v);
        b.push_back(msb ? hi : lo);
        b.push_back(msb ? lo : hi);
    };
    put16(11);
    put16(0);
    // The lengths sent are the real ones; padding is not counted in them.
    put16(name.size());
    put16(data.size());
    put16(0);
    b.insert(b.end(), name.begin(), name.end());
    // Rounds up to a multiple of four with zeros: the 12-byte header and an 18-byte name make 30,
    // padded to 32. Padding the whole buffer equals padding the name, since the header is itself a
    // multiple of four.
    b.resize((b.size() + 3) & ~std::size_t{3});
    b.insert(b.end(), data.begin(), data.end());
    b.resize((b.size() + 3) & ~std::size_t{3});
    return b;
}

}  // namespace

TEST(X11Setup, OnlyTheSessionCookieGetsThroughAndLeavesWithTheRealOne) {
    // Two different fills, so a cookie passed through unchanged cannot look like a rewritten one.
    Bytes fake(16, 0xAB), real_cookie(16, 0x42);
    X11Auth real(std::string(kX11AuthProtocol), real_cookie);
    for (bool msb : {true, false}) {
        Bytes setup = x11_setup(msb, std::string(kX11AuthProtocol), fake);
        Bytes with_more = setup;
        with_more.insert(with_more.end(), {1, 2, 3});
        // Every prefix waits for more; the whole setup is rewritten with the real cookie.
        for (std::size_t n = 0; n < setup.size(); ++n)
            EXPECT_EQ(check_x11_setup({setup.data(), n}, fake, real).result, X11SetupCheck::Result::NeedMore) << n;
        auto ok = check_x11_setup(with_more, fake, real);
        ASSERT_EQ(ok.result, X11SetupCheck::Result::Accepted);
        // Only the setup's own bytes are consumed; the three extra ones remain for the caller to
        // pass on.
        EXPECT_EQ(ok.consumed, setup.size());
        EXPECT_EQ(ok.setup, x11_setup(msb, std::string(kX11AuthProtocol), real_cookie));
        // A server without access control gets no authorisation at all.
        EXPECT_EQ(check_x11_setup(setup, fake, X11Auth{}).setup, x11_setup(msb, "", {}));

        // The real cookie is refused too: a client must present the session's fake one. So are a
        // 15-byte prefix of it, the right bytes under another protocol name, and no authorisation.
        for (const Bytes& refused : {x11_setup(msb, std::string(kX11AuthProtocol), real_cookie),
                                     x11_setup(msb, std::string(kX11AuthProtocol), Bytes(15, 0xAB)),
                                     x11_setup(msb, "XDM-AUTHORIZATION-1", fake), x11_setup(msb, "", {})})
            EXPECT_EQ(check_x11_setup(refused, fake, real).result, X11SetupCheck::Result::Refused);
    }
    // The first byte alone decides here: it is neither `B` nor `l`, so no more input is awaited.
    EXPECT_EQ(check_x11_setup(bytes({'X'}), fake, real).result, X11SetupCheck::Result::Refused);
    EXPECT_EQ(cookie_hex(bytes({0x00, 0x9f, 0xab})), "009fab");

    auto listed = parse_xauth_list("host/unix:5  MIT-MAGIC-COOKIE-1  00ff10\n");
    EXPECT_EQ(listed.name, kX11AuthProtocol);
    EXPECT_EQ(listed.data, bytes({0x00, 0xff, 0x10}));
    // An entry for another protocol is passed over, leaving the result as empty as no listing at
    // all.
    EXPECT_TRUE(parse_xauth_list("host/unix:5  XDM-AUTHORIZATION-1  00ff\n").name.empty());
    EXPECT_TRUE(parse_xauth_list("").data.empty());
}
