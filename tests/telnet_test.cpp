// The Telnet option codec, byte for byte: the opening offer, the answers to each request, the
// terminal type, the window size, IAC escaping, and commands split across reads.
#include "proto/telnet.h"

#include <gtest/gtest.h>

using namespace vrlq::telnet;

namespace {

Piece data(std::string s) { return {Piece::Kind::Data, Bytes(s.begin(), s.end())}; }
Piece reply(Bytes b) { return {Piece::Kind::Reply, std::move(b)}; }
std::vector<Piece> feed(Negotiation& n, Bytes b) { return n.receive(b); }

}  // namespace

TEST(TelnetCodec, OfferSizeReportAndEscaping) {
    EXPECT_EQ(opening_offer(), (Bytes{0xFF, 0xFB, 0x18, 0xFF, 0xFB, 0x1F, 0xFF, 0xFD, 0x03, 0xFF, 0xFD, 0x01}));
    EXPECT_EQ(naws(80, 24), (Bytes{0xFF, 0xFA, 0x1F, 0x00, 0x50, 0x00, 0x18, 0xFF, 0xF0}));
    EXPECT_EQ(naws(255, 65535), (Bytes{0xFF, 0xFA, 0x1F, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}));
    EXPECT_EQ(escape(Bytes{'a', 0xFF, 0, '\r', 0xFF}), (Bytes{'a', 0xFF, 0xFF, 0, '\r', 0xFF, 0xFF}));
}

TEST(TelnetCodec, TheServerAcknowledgingTheOfferGetsOnlyTheSize) {
    Negotiation n("xterm-256color", 80, 24);
    EXPECT_EQ(n.resize(100, 30), std::nullopt) << "no report before the server agrees";
    EXPECT_EQ(feed(n, {IAC, DO, TTYPE, IAC, DO, NAWS}), (std::vector<Piece>{reply(naws(100, 30))}));
    EXPECT_EQ(n.resize(120, 40), naws(120, 40));
    EXPECT_EQ(feed(n, {IAC, DO, NAWS}), std::vector<Piece>{}) << "a repeated DO NAWS is settled";
    // The server's own WILL ECHO / WILL SGA answer our DO, and are answered once more, then settled.
    EXPECT_EQ(feed(n, {IAC, WILL, ECHO, IAC, WILL, SGA, IAC, WILL, ECHO}),
              (std::vector<Piece>{reply({IAC, DO, ECHO}), reply({IAC, DO, SGA})}));
    EXPECT_EQ(feed(n, {IAC, WONT, ECHO}), std::vector<Piece>{reply({IAC, DONT, ECHO})});
    EXPECT_EQ(feed(n, {IAC, WILL, ECHO}), std::vector<Piece>{reply({IAC, DO, ECHO})});
}

TEST(TelnetCodec, AnswersEachRequestOnce) {
    struct Case {
        Bytes in;
        std::vector<Piece> out;
    };
    Negotiation n("xterm-256color", 80, 24);
    for (auto& c : std::vector<Case>{
             {{IAC, WILL, BINARY}, {reply({IAC, DO, BINARY})}},
             {{IAC, WILL, 5}, {reply({IAC, DONT, 5})}},
             {{IAC, WILL, 5}, {}},
             {{IAC, DO, 5}, {reply({IAC, WONT, 5})}},
             {{IAC, DO, 5}, {}},
             {{IAC, DONT, 5}, {reply({IAC, WONT, 5})}},
             {{IAC, DONT, 5}, {reply({IAC, WONT, 5})}},
             {{IAC, DO, BINARY}, {reply({IAC, WILL, BINARY})}},
             {{IAC, DO, SGA}, {reply({IAC, WILL, SGA})}},
             {{IAC, DO, ECHO}, {reply({IAC, WONT, ECHO})}},
             {{IAC, DO, TTYPE}, {}},
             {{IAC, DONT, NAWS}, {reply({IAC, WONT, NAWS})}},
             {{IAC, DO, NAWS}, {reply({IAC, WILL, NAWS}), reply(naws(80, 24))}},
         })
        EXPECT_EQ(n.receive(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(feed(n, {IAC, DONT, NAWS}), std::vector<Piece>{reply({IAC, WONT, NAWS})});
    EXPECT_EQ(n.resize(90, 20), std::nullopt) << "size reports stop after DONT NAWS";
}

TEST(TelnetCodec, TerminalTypeIsSentEveryTimeItIsAsked) {
    Negotiation n("xterm-256color", 80, 24);
    Bytes ask{IAC, SB, TTYPE, SEND, IAC, SE};
    Bytes answer{IAC, SB, TTYPE, IS};
    for (char c : std::string("xterm-256color")) answer.push_back(static_cast<std::uint8_t>(c));
    answer.insert(answer.end(), {IAC, SE});
    EXPECT_EQ(n.receive(ask), std::vector<Piece>{reply(answer)});
    EXPECT_EQ(n.receive(ask), std::vector<Piece>{reply(answer)});

    Negotiation odd("a\xff", 80, 24);
    EXPECT_EQ(odd.receive(ask), (std::vector<Piece>{reply({IAC, SB, TTYPE, IS, 'a', IAC, IAC, IAC, SE})}));
}

TEST(TelnetCodec, DataRunsCommandsAndSplitChunks) {
    Negotiation n("xterm-256color", 80, 24);
    // IAC IAC is one data byte; NOP and AYT do not split a run; an option command does.
    EXPECT_EQ(feed(n, {'a', IAC, IAC, 'b', IAC, 241, 'c', IAC, 246, 'd', IAC, WILL, SGA, 'e'}),
              (std::vector<Piece>{data("a\xff" "bcd"), reply({IAC, DO, SGA}), data("e")}));
    // A chunk that ends after IAC, or after IAC DO, goes on with the next one.
    EXPECT_EQ(feed(n, {'x', IAC}), std::vector<Piece>{data("x")});
    EXPECT_EQ(feed(n, {IAC, 'y', IAC, DO}), std::vector<Piece>{data("\xffy")});
    EXPECT_EQ(feed(n, {7, 'z'}), (std::vector<Piece>{reply({IAC, WONT, 7}), data("z")}));
    // A subnegotiation split across chunks, and one abandoned by a stray command.
    EXPECT_EQ(feed(n, {'p', IAC, SB, TTYPE}), std::vector<Piece>{data("p")});
    EXPECT_EQ(feed(n, {SEND, IAC}), std::vector<Piece>{});
    EXPECT_EQ(feed(n, {SE, 'q'}).back(), data("q"));
    EXPECT_EQ(feed(n, {IAC, SB, TTYPE, SEND, IAC, 'x', 'r'}), std::vector<Piece>{data("r")});
    // CR, NUL and LF pass as they are.
    EXPECT_EQ(feed(n, {'\r', 0, '\n'}), std::vector<Piece>{data(std::string("\r\0\n", 3))});
}

TEST(TelnetCodec, AnEndlessSubnegotiationStaysSmall) {
    Negotiation n("xterm-256color", 80, 24);
    Bytes endless{IAC, SB, TTYPE, SEND};
    endless.resize(1 << 20, 'x');
    EXPECT_EQ(n.receive(endless), std::vector<Piece>{});
    auto after = feed(n, {IAC, SE, 'k'});
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].kind, Piece::Kind::Reply) << "still a terminal-type question";
    EXPECT_EQ(after[1], data("k"));
}
