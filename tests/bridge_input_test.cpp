// The bridge host's input as a whole, through the real host: every line gets exactly one answer,
// mutated calls included, and end of input ends what is still pending (a login question nobody
// can answer any more) so that the host exits within a few seconds, and a call line above the bound
// is refused under its id; the text of a call that carries a secret leaves no copy in the host's memory.
#include "app/bridge/wire.h"
#include "tests/support/login_sshd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using namespace vrlq;
using namespace vrlq::test;

namespace {

// "Within a few seconds": the host's own graces are 5 s and 2 s.
constexpr std::chrono::seconds kEndOfInputDeadline{20};

// The answers among the host's lines, counted by id.
std::map<std::string, int> answers_by_id(const std::vector<Json>& lines) {
    std::map<std::string, int> n;
    for (const Json& l : lines)
        if (l.contains("id") && (l.contains("ok") || l.contains("err"))) ++n[l["id"].dump()];
    return n;
}

// The text of a seed after its id, for a line that begins with an id of the test's own: each line
// sent carries a distinct id that the host can read before any fault a mutation puts after it.
std::string body_after_id(const std::string& seed) {
    if (auto j = parse_json(seed); j && j->is_object()) {
        j->erase("id");
        return j->dump().substr(1);
    }
    static const std::regex leading_id(R"(^\{"id":[^,]*,)");
    if (std::regex_search(seed, leading_id)) return std::regex_replace(seed, leading_id, "");
    return "\"x\":" + seed + "}";
}

// The readable mappings of process `pid` (from /proc/<pid>/maps) that hold `needle`, by name
// ("[stack]", "[heap]", a file, or the address range of an anonymous one). None when the memory
// cannot be read at all (ptrace access not permitted).
constexpr std::uint64_t kLargestScannedMapping = std::uint64_t{1} << 32;
constexpr std::size_t kScanPiece = std::size_t{1} << 20;

std::optional<std::vector<std::string>> mappings_holding(pid_t pid, const std::string& needle) {
    int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return std::nullopt;
    std::vector<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode >> name;
        if (perms[0] != 'r') continue;
        std::uint64_t from = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        std::uint64_t to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        // A sanitizer's shadow memory is reserved by the terabyte and never holds the program's data.
        if (to - from > kLargestScannedMapping) continue;
        // In pieces that overlap by the needle's length, so no copy falls between two of them.
        std::string piece(kScanPiece + needle.size(), '\0');
        for (std::uint64_t at = from; at < to; at += kScanPiece) {
            ssize_t n = ::pread(mem, piece.data(), std::min<std::uint64_t>(piece.size(), to - at), static_cast<off_t>(at));
            if (n <= 0) break;  // [vvar] and other mappings the kernel does not hand out
            if (std::string_view(piece.data(), static_cast<std::size_t>(n)).find(needle) != std::string_view::npos) {
                found.push_back(name.empty() ? range : name);
                break;
            }
        }
    }
    ::close(mem);
    return found;
}

}  // namespace

// The vault's passphrase, a login password and a new key's passphrase, each sent in calls, are
// found nowhere in the host's memory afterwards: not in its input buffer, the JSON reader's copies,
// freed blocks or the main thread's stack.
TEST(BridgeInput, ASecretSentInACallLeavesNoCopyInMemory) {
    const std::string master = "Vault-master-phrase-4419";
    const std::string key_passphrase = "Key-passphrase-7723";
    LoginSshd sshd;
    Home home;
    BridgeProcess bridge({}, home.env());
    for (auto [cmd, args] : {std::pair{"vault_create", Json{{"master", master}}}, {"vault_lock", Json::object()},
                             {"vault_unlock", Json{{"master", master}}}, {"vault_lock", Json::object()}})
        ASSERT_EQ(bridge.call(cmd, args), Json({{"ok", nullptr}})) << cmd;
    Json opened = open_answering(bridge, spec_for(sshd), 1, kPassword);
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    ASSERT_EQ(bridge.call("session_close", {{"id", opened["ok"]}}), Json({{"ok", nullptr}}));
    TempDir keys;
    Json made = bridge.call("key_generate", {{"keyType", "ed25519"}, {"bits", 0}, {"comment", ""},
                                             {"passphrase", key_passphrase}, {"path", (keys / "id").string()}});
    ASSERT_TRUE(made.contains("ok")) << made.dump();

    for (const std::string& secret : {master, std::string(kPassword), key_passphrase}) {
        auto found = mappings_holding(bridge.pid(), secret);
        if (!found) GTEST_SKIP() << "this process may not read the host's memory";
        EXPECT_EQ(*found, std::vector<std::string>{}) << secret;
    }
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(BridgeInput, EndOfInputEndsALoginWaitingForAnAnswer) {
    LoginSshd sshd;
    Home home;  // knows no host key: the open asks about it
    BridgeProcess bridge({}, home.env());
    auto open = bridge.send("session_open", open_args(spec_for(sshd), 1));
    bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "host_key"; });
    bridge.timeout = kEndOfInputDeadline;
    auto answers = answers_by_id(bridge.end_input());
    EXPECT_EQ(answers, (std::map<std::string, int>{{std::to_string(open), 1}}));
    EXPECT_EQ(bridge.finish(), 0);
}

// The bridge fuzz target's seeds, mutated from a fixed seed, as lines to the real host; the seed
// that opens a session is pointed at a real sshd, whose questions nobody answers.
TEST(BridgeInput, EveryMutatedCallIsAnsweredExactlyOnce) {
    constexpr std::uint32_t kSeed = 34;
    constexpr std::size_t kLines = 400;
    LoginSshd sshd;
    std::vector<std::filesystem::path> files;
    for (const auto& f : std::filesystem::directory_iterator(VRLQ_SOURCE_DIR "/fuzz/corpus/bridge_line"))
        files.push_back(f.path());
    std::sort(files.begin(), files.end());  // the same mutations from the same seed
    std::vector<std::string> bodies;
    for (const auto& f : files) {
        std::stringstream text;
        text << std::ifstream(f).rdbuf();
        std::string seed = text.str();
        if (auto at = seed.find("\"port\":22,"); at != std::string::npos)
            seed.replace(at, 10, "\"port\":" + std::to_string(sshd.port) + ",");
        bodies.push_back(body_after_id(seed));
    }
    std::mt19937 rng(kSeed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    std::vector<std::string> lines;
    for (std::size_t n = 1; n <= kLines; ++n) {
        std::string body = bodies[(n - 1) % bodies.size()];
        // Each seed once as it is, then mutated ones.
        for (std::size_t edits = n <= bodies.size() ? 0 : 1 + pick(3); edits > 0 && !body.empty(); --edits) {
            std::size_t at = pick(body.size());
            switch (pick(3)) {
            case 0: body[at] = static_cast<char>(' ' + pick(95)); break;  // printable, never a line end
            case 1: body.erase(at, 1); break;
            default: body.insert(at, body.substr(at, 1 + pick(8))); break;
            }
        }
        lines.push_back("{\"id\":" + std::to_string(n) + "," + body);
    }

    Home home;
    BridgeProcess bridge({}, home.env());
    for (const auto& l : lines) bridge.send_line(l);
    bridge.timeout = kEndOfInputDeadline;
    auto answers = answers_by_id(bridge.end_input());
    std::map<std::string, int> once;
    for (std::size_t n = 1; n <= kLines; ++n) once[std::to_string(n)] = 1;
    EXPECT_EQ(answers, once);
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(BridgeInput, ACallAboveTheBoundIsRefusedUnderItsId) {
    BridgeProcess bridge;
    auto line_of = [](int id, std::size_t size) {
        std::string head = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"snippet_placeholders\",\"args\":{\"body\":\"";
        std::string tail = "\"}}";
        return head + std::string(size - head.size() - tail.size(), 'a') + tail;
    };
    bridge.send_line(line_of(1001, wire::kMaxCallBytes));
    EXPECT_EQ(bridge.wait_answer(1001), Json({{"ok", Json::array()}}));
    bridge.send_line(line_of(1002, wire::kMaxCallBytes + 1));
    EXPECT_EQ(bridge.wait_answer(1002), Json({{"err", "the call is larger than 64 MiB"}}));
    // One whose id comes only after its arguments is answered without one.
    bridge.send_line("{\"cmd\":\"tree_load\",\"args\":{\"x\":\"" + std::string(wire::kMaxCallBytes, 'a') + "\"},\"id\":1003}");
    EXPECT_EQ(bridge.read_line(), Json({{"id", nullptr}, {"err", "the call is larger than 64 MiB"}}));
    EXPECT_TRUE(bridge.call("vault_status").contains("ok"));
    EXPECT_EQ(bridge.finish(), 0);
}
