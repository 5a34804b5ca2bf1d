// The window's pieces that need no display: the invocation key, file-drop paths and the ordered
// stream of frames to the page.
#include "shell/file_drop.h"
#include "shell/invocation_key.h"
#include "shell/outbox.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace vrlq::shell;

TEST(InvocationKey, IsZ85OfSixteenRandomBytesAndNewEachTime) {
    const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};  // ZeroMQ's own example
    EXPECT_EQ(z85_encode(hello), "HelloWorld");
    const std::uint8_t edges[] = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(z85_encode(edges), "00000%nSc0");

    std::string a = make_invocation_key(), b = make_invocation_key();
    EXPECT_EQ(a.size(), 20u);
    EXPECT_NE(a, b);
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    EXPECT_EQ(a.find_first_not_of(alphabet), std::string::npos);
    EXPECT_TRUE(same_key(a, a));
    EXPECT_FALSE(same_key(a, b));
    EXPECT_FALSE(same_key(a, a.substr(0, 19)));
}

TEST(FileDrop, UriListGivesFullLocalPaths) {
    struct Case {
        const char* list;
        std::vector<std::string> paths;
    } cases[] = {
        {"file:///tmp/a%20b.txt\r\nfile:///home/u/%C3%A9t%C3%A9\r\n", {"/tmp/a b.txt", "/home/u/été"}},
        {"file://localhost/etc/hosts", {"/etc/hosts"}},
        {"# a comment\r\nhttps://example.com/x\r\nfile://otherhost/z\r\n\r\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.list;
}

struct Frame {
    int kind;
    std::uint32_t id;
    std::string payload;
};

// Decodes a batch as the bridge script does; fails the test on a frame that is not whole.
std::vector<Frame> frames_of(const std::string& text) {
    std::vector<Frame> out;
    EXPECT_EQ(text.find('='), std::string::npos) << "frames join without base64 padding";
    auto raw = vrlq::base64_decode(text);
    if (!raw) {
        ADD_FAILURE() << "not base64";
        return out;
    }
    std::string batch(raw->begin(), raw->end());
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(batch[at + i]);
        return v;
    };
    for (std::size_t at = 0; at < batch.size();) {
        std::uint32_t len = u32(at + 5);
        out.push_back({batch[at], u32(at + 1), batch.substr(at + 9, len)});
        at += 9 + len + (3 - len % 3) % 3;
        EXPECT_LE(at, batch.size());
    }
    return out;
}

TEST(Outbox, KeepsOneOrderAndWakesOncePerBatch) {
    int wakes = 0;
    Outbox box([&] { ++wakes; });
    EXPECT_EQ(box.take(1 << 20), "");
    box.push_message(vrlq::Json{{"id", 1}, {"ok", nullptr}});
    std::vector<std::uint8_t> big(1001, 0xab);
    box.push_channel(0xfffffffe, big);
    box.push_message(vrlq::Json{{"event", "e"}, {"payload", 2}});
    EXPECT_EQ(wakes, 1);

    // A small limit still hands over one whole frame at a time, oldest first.
    auto first = frames_of(box.take(10));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].kind, 0);
    EXPECT_EQ(first[0].payload, R"({"id":1,"ok":null})");
    auto rest = frames_of(box.take(1 << 20));
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].kind, 1);
    EXPECT_EQ(rest[0].id, 0xfffffffeu);
    EXPECT_EQ(rest[0].payload, std::string(1001, '\xab'));
    EXPECT_EQ(rest[1].payload, R"({"event":"e","payload":2})");

    box.push_channel(1, {});
    EXPECT_EQ(wakes, 2);
    auto empty = frames_of(box.take(1 << 20));
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].payload, "");
}

}  // namespace
