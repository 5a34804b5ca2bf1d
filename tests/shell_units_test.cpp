// Parts of the window tested without one.
#include "shell/outbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace vrlq;

namespace {

// A frame as the bridge script reads it: kind, channel id and length (little-endian), the
// payload, zeros up to a multiple of 3.
std::vector<std::uint8_t> frame_bytes(std::uint8_t kind, std::uint32_t id, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> f{kind};
    for (std::uint32_t v : {id, static_cast<std::uint32_t>(payload.size())})
        for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    f.insert(f.end(), payload.begin(), payload.end());
    f.resize(f.size() + (3 - f.size() % 3) % 3, 0);
    return f;
}

}  // namespace

// Payloads of every length modulo 3, and frames joined into one text: it reads back as the frames
// one after another, with no padding character anywhere.
TEST(Outbox, FramesOfEveryLengthJoinIntoOneBase64Text) {
    shell::Outbox outbox([] {});
    std::vector<std::uint8_t> expected;
    for (std::size_t size : {0, 1, 2, 3, 4, 5, 70000, 70001}) {
        std::vector<std::uint8_t> payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + size);
        outbox.push_channel(static_cast<std::uint32_t>(size + 1), payload);
        auto f = frame_bytes(1, static_cast<std::uint32_t>(size + 1), payload);
        expected.insert(expected.end(), f.begin(), f.end());
    }
    outbox.push_text("{\"event\":\"x\"}");
    auto f = frame_bytes(0, 0, {'{', '"', 'e', 'v', 'e', 'n', 't', '"', ':', '"', 'x', '"', '}'});
    expected.insert(expected.end(), f.begin(), f.end());

    std::string text = outbox.take(SIZE_MAX);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(base64_decode(text), expected);
    EXPECT_TRUE(outbox.take(SIZE_MAX).empty());
}
