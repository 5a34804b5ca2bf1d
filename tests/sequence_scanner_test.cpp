// Where terminal output may be cut: never inside a character or an escape sequence, and at once
// after one ends. Each token below is one whole unit as the terminal reads it; every cut inside a
// token is refused and the boundary found is the token's end, whatever came before.
#include "proto/sequence_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vrlq;

namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::vector<std::string> kTokens = {
    "a",
    "\n",
    "\x1b[1;31m",                      // SGR
    "\x1b[?25h",                       // private mode
    "\x1b[1\n2m",                      // a control inside a sequence does not end it
    "\x1b[1\x18",                      // CAN cancels a sequence
    "\x1b(B",                          // an intermediate
    "\x1b" "7",                        // a plain escape
    "\xe2\x82\xac",                    // a three-byte character
    "\xf0\x9f\x98\x80",                // a four-byte character
    "\xc2\x9b" "31m",                  // CSI as an 8-bit control, in UTF-8
    "\x1b]0;t\xc3\xa9tle\x07",         // OSC ended by BEL, a character inside
    "\x1b]8;;http://x/\x1b\\",         // OSC ended by ST
    "\x1bP1$r0m\x07more\x1b\\",        // DCS: BEL does not end it
    "\x1b_apc\x1b\\",                  // APC
};

}  // namespace

TEST(SequenceScanner, CutsOnlyBetweenCharactersAndSequences) {
    for (const std::string& before : kTokens)
        for (const std::string& token : kTokens)
            for (std::size_t k = 1; k < token.size(); ++k) {
                SequenceScanner scan;
                scan.feed(bytes(before));
                ASSERT_TRUE(scan.at_boundary()) << before;
                scan.feed(bytes(token.substr(0, k)));
                EXPECT_FALSE(scan.at_boundary()) << "inside " << token << " at " << k;
                std::string rest = token.substr(k) + "after";
                EXPECT_EQ(scan.feed_to_boundary(bytes(rest)), token.size() - k) << token << " from " << k;
                EXPECT_TRUE(scan.at_boundary());
            }
}

TEST(SequenceScanner, AStringThatNeverEndsHasNoBoundary) {
    SequenceScanner scan;
    scan.feed(bytes("\x1bP"));
    std::string open(100000, 'q');
    EXPECT_EQ(scan.feed_to_boundary(bytes(open)), open.size());
    EXPECT_FALSE(scan.at_boundary());
    // A broken character does not hold the cut: the decoder starts again at the next byte.
    SequenceScanner broken;
    broken.feed(bytes("\xe2\x82"));
    EXPECT_FALSE(broken.at_boundary());
    EXPECT_EQ(broken.feed_to_boundary(bytes("ab")), 1u);
    EXPECT_TRUE(broken.at_boundary());
}

// Plain text is passed over several bytes at a time: whatever lies in it (an escape, a character,
// a stray byte) and wherever it falls, feeding it whole ends where feeding it a byte at a time does.
TEST(SequenceScanner, PlainRunsEndWhereSteppingEnds) {
    for (const std::string& token : kTokens)
        for (std::size_t lead = 0; lead <= 17; ++lead)
            for (std::size_t k = 0; k <= token.size(); ++k) {
                std::string text = std::string(lead, 'x') + token.substr(0, k) + std::string(9, 'y') + "\x80" +
                                   token.substr(0, k);
                SequenceScanner whole, stepped;
                whole.feed(bytes(text));
                for (std::size_t i = 0; i < text.size(); ++i) stepped.feed(bytes(text.substr(i, 1)));
                ASSERT_EQ(whole.at_boundary(), stepped.at_boundary()) << token << " after " << lead << ", " << k;
                std::string rest = token + "after";
                EXPECT_EQ(whole.feed_to_boundary(bytes(rest)), stepped.feed_to_boundary(bytes(rest)))
                    << token << " after " << lead << ", " << k;
            }
}
