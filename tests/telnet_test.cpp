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
    EXPECT_EQ(feed(n, {kIac, kDo, kTtype, kIac, kDo, kNaws}), (std::vector<Piece>{reply(naws(100, 30))}));
    EXPECT_EQ(n.resize(120, 40), naws(120, 40));
    EXPECT_EQ(feed(n, {kIac, kDo, kNaws}), std::vector<Piece>{}) << "a repeated DO NAWS is settled";
    // The server's WILL ECHO and WILL SGA answer our DO: settled without a word, as is a repeat.
    EXPECT_EQ(feed(n, {kIac, kWill, kEcho, kIac, kWill, kSga, kIac, kWill, kEcho}), std::vector<Piece>{});
    EXPECT_EQ(feed(n, {kIac, kWont, kEcho}), std::vector<Piece>{reply({kIac, kDont, kEcho})});
    EXPECT_EQ(feed(n, {kIac, kWont, kEcho}), std::vector<Piece>{}) << "already off";
    EXPECT_EQ(feed(n, {kIac, kWill, kEcho}), std::vector<Piece>{reply({kIac, kDo, kEcho})});
}

// Only a change of state is answered (RFC 1143): a request for the state an option has, or the
// answer to our own request, gets nothing.
TEST(TelnetCodec, AnswersOnlyAChangeOfState) {
    struct Case {
        Bytes in;
        std::vector<Piece> out;
    };
    Negotiation n("xterm-256color", 80, 24);
    for (auto& c : std::vector<Case>{
             {{kIac, kWill, kBinary}, {reply({kIac, kDo, kBinary})}},
             {{kIac, kWill, kBinary}, {}},
             {{kIac, kWill, 5}, {reply({kIac, kDont, 5})}},
             {{kIac, kWill, 5}, {reply({kIac, kDont, 5})}},  // still refused
             {{kIac, kWont, 5}, {}},
             {{kIac, kDo, 5}, {reply({kIac, kWont, 5})}},
             {{kIac, kDont, 5}, {}},
             {{kIac, kDont, 5}, {}},
             {{kIac, kDo, kBinary}, {reply({kIac, kWill, kBinary})}},
             {{kIac, kDo, kSga}, {reply({kIac, kWill, kSga})}},
             {{kIac, kDo, kEcho}, {reply({kIac, kWont, kEcho})}},
             {{kIac, kDo, kTtype}, {}},
             {{kIac, kDont, kTtype}, {reply({kIac, kWont, kTtype})}},
             {{kIac, kDont, kNaws}, {}},  // refuses our offer: settled, and no size reports
             {{kIac, kDo, kNaws}, {reply({kIac, kWill, kNaws}), reply(naws(80, 24))}},
             {{kIac, kWont, kEcho}, {}},  // refuses our DO ECHO
             {{kIac, kWont, kEcho}, {}},
         })
        EXPECT_EQ(n.receive(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(feed(n, {kIac, kDont, kNaws}), std::vector<Piece>{reply({kIac, kWont, kNaws})});
    EXPECT_EQ(n.resize(90, 20), std::nullopt) << "size reports stop after DONT NAWS";
}

// Against a peer that negotiates as this client does, and against a port that echoes, the
// exchange ends after a few rounds.
TEST(TelnetCodec, NegotiationWithAPeerLikeUsOrAnEchoEnds) {
    auto replies_to = [](Negotiation& n, const Bytes& in) {
        Bytes out;
        for (auto& p : n.receive(in))
            if (p.kind == Piece::Kind::Reply) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        return out;
    };
    // The round in which neither side has anything left to say; -1 when they never stop.
    auto rounds_until_quiet = [&](Negotiation& us, Negotiation* peer) {
        Bytes to_us = opening_offer();  // a peer like us opens with the same offer; an echo returns ours
        Bytes to_peer = opening_offer();
        for (int round = 0; round < 20; ++round) {
            Bytes ours = replies_to(us, to_us);
            Bytes theirs = peer ? replies_to(*peer, to_peer) : ours;
            if (ours.empty() && theirs.empty()) return round;
            to_us = theirs;
            to_peer = ours;
        }
        return -1;
    };
    Negotiation us("xterm", 80, 24), peer("xterm", 80, 24);
    EXPECT_GE(rounds_until_quiet(us, &peer), 0);
    Negotiation echoed("xterm", 80, 24);
    EXPECT_GE(rounds_until_quiet(echoed, nullptr), 0);
}

TEST(TelnetCodec, TerminalTypeIsSentEveryTimeItIsAsked) {
    Negotiation n("xterm-256color", 80, 24);
    Bytes ask{kIac, kSb, kTtype, kSend, kIac, kSe};
    Bytes answer{kIac, kSb, kTtype, kIs};
    for (char c : std::string("xterm-256color")) answer.push_back(static_cast<std::uint8_t>(c));
    answer.insert(answer.end(), {kIac, kSe});
    EXPECT_EQ(n.receive(ask), std::vector<Piece>{reply(answer)});
    EXPECT_EQ(n.receive(ask), std::vector<Piece>{reply(answer)});

    Negotiation odd("a\xff", 80, 24);
    EXPECT_EQ(odd.receive(ask), (std::vector<Piece>{reply({kIac, kSb, kTtype, kIs, 'a', kIac, kIac, kIac, kSe})}));
}

TEST(TelnetCodec, DataRunsCommandsAndSplitChunks) {
    Negotiation n("xterm-256color", 80, 24);
    // IAC IAC is one data byte; NOP and AYT do not split a run; an option command does.
    EXPECT_EQ(feed(n, {'a', kIac, kIac, 'b', kIac, 241, 'c', kIac, 246, 'd', kIac, kWill, kBinary, 'e'}),
              (std::vector<Piece>{data("a\xff" "bcd"), reply({kIac, kDo, kBinary}), data("e")}));
    // A chunk that ends after IAC, or after IAC DO, goes on with the next one.
    EXPECT_EQ(feed(n, {'x', kIac}), std::vector<Piece>{data("x")});
    EXPECT_EQ(feed(n, {kIac, 'y', kIac, kDo}), std::vector<Piece>{data("\xffy")});
    EXPECT_EQ(feed(n, {7, 'z'}), (std::vector<Piece>{reply({kIac, kWont, 7}), data("z")}));
    // A subnegotiation split across chunks, and one abandoned by a stray command.
    EXPECT_EQ(feed(n, {'p', kIac, kSb, kTtype}), std::vector<Piece>{data("p")});
    EXPECT_EQ(feed(n, {kSend, kIac}), std::vector<Piece>{});
    EXPECT_EQ(feed(n, {kSe, 'q'}).back(), data("q"));
    EXPECT_EQ(feed(n, {kIac, kSb, kTtype, kSend, kIac, 'x', 'r'}), std::vector<Piece>{data("r")});
    // CR LF and a NUL elsewhere pass as they are.
    EXPECT_EQ(feed(n, {'\r', '\n', 0, 'a'}), std::vector<Piece>{data(std::string("\r\n\0a", 4))});
}

// Outside BINARY a server sends a bare CR as CR NUL: the terminal, the log and the triggers get the CR
// alone, wherever the reads cut the stream. In BINARY every byte is data.
TEST(TelnetCodec, CrNulIsACrUnlessTheServerSendsBinary) {
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::string data;  // the terminal data of all the chunks
    };
    const Case cases[] = {
        {"one read", {{'a', '\r', 0, 'b'}}, "a\rb"},
        {"cut between CR and NUL", {{'a', '\r'}, {0, 'b'}}, "a\rb"},
        {"cut, NUL alone", {{'\r'}, {0}, {0}}, std::string("\r\0", 2)},
        {"two CRs", {{'\r', '\r', 0, '\r', 0}}, "\r\r\r"},
        {"a NOP between", {{'\r', kIac, 241}, {0, 'x'}}, "\rx"},
        {"an escaped 255 is data", {{'\r', kIac, kIac, 0}}, std::string("\r\xff\0", 3)},
        {"NUL not after CR", {{0, 'a', 0, '\n', 0}}, std::string("\0a\0\n\0", 5)},
        {"binary", {{kIac, kWill, kBinary, '\r', 0}, {'\r'}, {0}}, std::string("\r\0\r\0", 4)},
        {"binary ended", {{kIac, kWill, kBinary, kIac, kWont, kBinary, '\r', 0}}, "\r"},
        {"our own binary does not count", {{kIac, kDo, kBinary, '\r', 0}}, "\r"},
    };
    for (const Case& c : cases) {
        Negotiation n("xterm-256color", 80, 24);
        std::string got;
        for (const Bytes& chunk : c.chunks)
            for (const Piece& p : n.receive(chunk))
                if (p.kind == Piece::Kind::Data) got.append(p.bytes.begin(), p.bytes.end());
        EXPECT_EQ(got, c.data) << c.name;
    }
}

TEST(TelnetCodec, AnEndlessSubnegotiationStaysSmall) {
    Negotiation n("xterm-256color", 80, 24);
    Bytes endless{kIac, kSb, kTtype, kSend};
    endless.resize(1 << 20, 'x');
    EXPECT_EQ(n.receive(endless), std::vector<Piece>{});
    auto after = feed(n, {kIac, kSe, 'k'});
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].kind, Piece::Kind::Reply) << "still a terminal-type question";
    EXPECT_EQ(after[1], data("k"));
}

// A Synch: what comes before the Data Mark is dropped, commands among it still count, and IAC DM
// itself is nothing for the terminal, wherever the reads cut it.
TEST(TelnetCodec, ASynchDropsTheDataBeforeItsMark) {
    Negotiation n("xterm-256color", 80, 24);
    EXPECT_EQ(n.receive(Bytes{'a', kIac, kIac, '\r', kIac, kWill, kBinary, 'b', kIac}, true),
              std::vector<Piece>{reply({kIac, kDo, kBinary})});
    EXPECT_EQ(feed(n, {kDm, 'c', kIac, kDm, 'd'}), std::vector<Piece>{data("cd")});
}
