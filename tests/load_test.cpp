// Many sessions at once (fifty: local shells, Telnet to busybox telnetd, raw TCP to socat and SSH
// to a loopback sshd) through the real bridge host, acknowledged as the page does, while one SSH
// session uploads a file over SFTP: every session keeps flowing, the file arrives byte for byte,
// the host's memory stays flat, and typing still echoes in each.
#include "tests/support/bridge_process.h"
#include "tests/support/login_sshd.h"
#include "tests/support/peers.h"
#include "tests/support/session_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

using namespace vrlq;
using namespace vrlq::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

#ifdef __SANITIZE_ADDRESS__
// The checked build runs several times slower: every typed key waits behind what each session
// holds (the window and the held events), so fewer sessions keep the run short.
constexpr int kSessions = 10;
#else
constexpr int kSessions = 50;
#endif
// Large enough for many requests in flight over several seconds of the run.
#ifdef __SANITIZE_ADDRESS__
constexpr std::size_t kUploadBytes = 8 << 20;
#else
constexpr std::size_t kUploadBytes = 48 << 20;
#endif
// The SSH session that carries the upload beside its own stream.
constexpr int kUploadChannel = 2;
// Memory is judged over this many seconds after the upload has ended: long enough for every session
// to be scheduled many times over, short enough for `make test`. VRLQ_LOAD_SECONDS asks for a longer
// run; a minute shows that memory stays flat:
//   cd build && VRLQ_LOAD_SECONDS=60 ./tests/load_test
#ifdef __SANITIZE_ADDRESS__
constexpr int kMaxWarmUpSeconds = 3;  // memory is not judged there (below)
#else
constexpr int kMaxWarmUpSeconds = 30;
#endif
int measure_seconds() {
    const char* asked = std::getenv("VRLQ_LOAD_SECONDS");
    return asked ? std::max(2, std::atoi(asked)) : 8;
}

std::size_t resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

std::string session_id(int channel) { return "s" + std::to_string(channel); }

// The servers of the sessions that are not local shells: a shell behind busybox telnetd, for raw
// TCP `yes` with `cat` beside it to echo what is typed, and sshd with its sftp subsystem.
struct StreamingPeers {
    StreamingPeers()
        : telnetd({program_path("busybox"), "telnetd", "-F", "-b", "127.0.0.1:" + std::to_string(telnet_port), "-l",
                   "/bin/sh"},
                  dir / "telnetd.log", {{"HOME", dir.path().string()}}),
          socat({program_path("socat"), "TCP-LISTEN:" + std::to_string(raw_port) + ",bind=127.0.0.1,fork,reuseaddr",
                 "SYSTEM:yes 0123456789abcdefghijklmnopqrstuvwxyz & exec cat"},
                dir / "socat.log"),
          sshd("ed25519", kPasswordLogin, kSftpSubsystem) {
        EXPECT_TRUE(wait_for_port("127.0.0.1", telnet_port));
        EXPECT_TRUE(wait_for_port("127.0.0.1", raw_port));
    }
    // One session in five each is Telnet, raw and SSH; the rest are local shells.
    Json spec(int channel) const {
        if (channel % 5 == 2) return spec_for(sshd);
        Json s = {{"protocol", "local"}, {"host", "bash"}, {"port", 0}, {"username", ""}, {"cols", 80}, {"rows", 24}};
        if (channel % 5 == 0) s.update({{"protocol", "telnet"}, {"host", "127.0.0.1"}, {"port", telnet_port}});
        if (channel % 5 == 1) s.update({{"protocol", "raw"}, {"host", "127.0.0.1"}, {"port", raw_port}});
        return s;
    }
    // What starts the stream: raw streams at once; a shell is told to, ending the line as its
    // terminal expects.
    static std::optional<std::string> start(int channel) {
        if (channel % 5 == 1) return std::nullopt;
        return std::string("exec yes 0123456789abcdefghijklmnopqrstuvwxyz") + (channel % 5 == 0 ? "\r" : "\n");
    }

    TempDir dir;
    std::uint16_t telnet_port = free_port(), raw_port = free_port();
    Child telnetd, socat;
    LoginSshd sshd;
};

// A file of random bytes uploaded over SFTP while the sessions stream; what every session
// delivered until its answer came, and for at least two seconds from its start: with fifty
// sessions sharing the host, each moves one acknowledgement window at a time and waits its turn for
// the next (a 512 KiB window took about half a second), so a shorter span (the upload takes 0.4 s on
// a fast machine) cannot tell a starved session from one waiting for its next window.
struct Upload {
    Upload() {
        fs::permissions(remote.path(), fs::perms::all);  // sshd writes as the test user
        run("head -c " + std::to_string(kUploadBytes) + " /dev/urandom > " + source().string());
    }
    void start(BridgeProcess& bridge, int channel) {
        started = Clock::now();
        call = bridge.send("sftp_upload", {{"id", session_id(channel)}, {"local", source().string()},
                                           {"remote", target().string()}, {"transfer", "load"}});
    }
    fs::path source() const { return local / "upload"; }
    fs::path target() const { return remote / "upload"; }
    // Notes the time of the answer once it has come.
    void check_answer(const BridgeProcess& bridge) {
        if (!took && bridge.answered(call)) took = Clock::now() - started;
    }
    bool counting() const { return !took || Clock::now() - started < std::chrono::seconds(2); }

    TempDir local, remote;
    std::int64_t call = 0;
    Clock::time_point started;
    std::optional<Clock::duration> took;
    std::vector<std::size_t> bytes_meanwhile = std::vector<std::size_t>(kSessions);
};

// Reads output for a while, acknowledging every channel's bytes; adds them up per session (and
// to the upload's tally while it runs). What has come is acknowledged before waiting for more (at
// most 64 lines go between acknowledgements), as the page acknowledges what it drew: once every
// session has its window in flight, nothing more comes until then.
void stream_for(BridgeProcess& bridge, Clock::duration how_long, std::vector<std::size_t>& bytes,
                Upload* upload = nullptr) {
    auto end = Clock::now() + how_long;
    while (Clock::now() < end && bridge.pump_before(end)) {
        for (int i = 1; i < 64 && bridge.pump_before(Clock::now()); ++i) {
        }
        if (upload) upload->check_answer(bridge);
        for (int ch = 1; ch <= kSessions; ++ch) {
            std::size_t n = bridge.take_channel(static_cast<std::uint32_t>(ch)).size();
            bytes[static_cast<std::size_t>(ch - 1)] += n;
            if (upload && upload->counting()) upload->bytes_meanwhile[static_cast<std::size_t>(ch - 1)] += n;
            if (n) bridge.send("session_ack", {{"id", session_id(ch)}, {"bytes", n}});
        }
    }
}

// The slowest session's bytes against the fastest's (0 when none moved); prints both with `what`.
double slowest_to_fastest(const std::vector<std::size_t>& bytes, const char* what) {
    auto [slowest, fastest] = std::minmax_element(bytes.begin(), bytes.end());
    double ratio = *fastest ? static_cast<double>(*slowest) / static_cast<double>(*fastest) : 0;
    std::vector<std::size_t> sorted = bytes;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%s: slowest/fastest %.2f (slowest %zu, median %zu, fastest %zu bytes)\n", what, ratio, *slowest,
                sorted[sorted.size() / 2], *fastest);
    return ratio;
}

}  // namespace

TEST(Load, ManySessionsOfEveryKindStreamTogetherWithoutStarvingAndWithFlatMemory) {
    StreamingPeers peers;
    Upload upload;
    Home home;
    BridgeProcess bridge({}, home.env());
    for (int ch = 1; ch <= kSessions; ++ch)
        ASSERT_EQ(open_answering(bridge, peers.spec(ch), ch, kPassword), Json({{"ok", session_id(ch)}}));
    for (int ch = 1; ch <= kSessions; ++ch)
        if (auto start = StreamingPeers::start(ch)) bridge.send("session_write", {{"id", session_id(ch)}, {"data", *start}});

    // Warm-up: until every session holds what its bounds allow, memory grows (slowly on a small
    // machine); it is sampled every second until three samples in a row lie within 4 MiB.
    std::vector<std::size_t> warm(kSessions), measured(kSessions);
    std::size_t idle = resident_kib(bridge.pid());
    std::vector<std::size_t> rss{idle};
    for (int second = 0; second < kMaxWarmUpSeconds; ++second) {
        stream_for(bridge, std::chrono::seconds(1), warm);
        rss.push_back(resident_kib(bridge.pid()));
        if (rss.size() >= 4) {
            auto [low, high] = std::minmax_element(rss.end() - 3, rss.end());
            if (*high - *low < 4096) break;
        }
    }

    // The upload starts with the measured time, which goes on until memory has been sampled for
    // the measured seconds after it (its requests in flight hold memory of their own).
    upload.start(bridge, kUploadChannel);
    const int measure = measure_seconds();
    std::optional<std::size_t> after_upload;  // the first sample taken after the upload ended
    int seconds = 0;
    for (; !after_upload || rss.size() - *after_upload < static_cast<std::size_t>(measure); ++seconds) {
        ASSERT_LT(seconds, measure + 120) << "the upload did not end";
        stream_for(bridge, std::chrono::seconds(1), measured, &upload);
        if (upload.took && !after_upload) after_upload = rss.size();
        rss.push_back(resident_kib(bridge.pid()));
    }
    std::string samples;
    for (std::size_t kib : rss) samples += " " + std::to_string(kib / 1024);
    std::size_t total = 0;
    for (std::size_t b : measured) total += b;
    std::printf("%d sessions: %.1f MB in %ds, host memory each second (MiB):%s (the upload ended before sample %zu)\n",
                kSessions, static_cast<double>(total) / 1e6, seconds, samples.c_str(), *after_upload + 1);
    double ratio = slowest_to_fastest(measured, "every session");
    EXPECT_GT(*std::min_element(measured.begin(), measured.end()), 0u) << "a session made no progress";
    EXPECT_GE(ratio, 0.1) << "a session was starved";  // about 0.6 to 0.8 on a quiet machine

    // The upload arrives whole while the others keep flowing (the session that carries it shares
    // its connection with the upload, so it is left out of the comparison).
    EXPECT_EQ(bridge.wait_answer(upload.call), Json({{"ok", kUploadBytes}}));
    EXPECT_TRUE(read_file(upload.target()) == read_file(upload.source())) << "the uploaded file differs";
    double upload_seconds = std::chrono::duration<double>(*upload.took).count();
    std::printf("upload of %zu MiB while streaming: %.2f s, %.1f MB/s; its own session's stream meanwhile %zu bytes\n",
                kUploadBytes >> 20, upload_seconds, static_cast<double>(kUploadBytes) / 1e6 / upload_seconds,
                upload.bytes_meanwhile[kUploadChannel - 1]);
    std::vector<std::size_t> others = upload.bytes_meanwhile;
    others.erase(others.begin() + (kUploadChannel - 1));
    EXPECT_GT(*std::min_element(others.begin(), others.end()), 0u) << "a session stopped while the upload ran";
    EXPECT_GE(slowest_to_fastest(others, "the other sessions while the upload ran"), 0.1)
        << "a session was starved while the upload ran";

#ifndef __SANITIZE_ADDRESS__  // the address checker's quarantine of freed memory grows by design
    // What a session may hold is bounded (the unacknowledged window, the held events, a batch).
    EXPECT_LE(rss.back(), idle + kSessions * 2 * 1024 + 32 * 1024) << "more memory than the sessions' bounds:" << samples;
    // Flat: after the upload, the later half of the samples stays within a few MiB of the earlier
    // half's highest (a terminal whose backlog grows without bound adds several MiB each second).
    auto middle = rss.begin() + static_cast<std::ptrdiff_t>(*after_upload + static_cast<std::size_t>(measure / 2));
    std::size_t earlier = *std::max_element(rss.begin() + static_cast<std::ptrdiff_t>(*after_upload), middle);
    EXPECT_LE(*std::max_element(middle, rss.end()), earlier + 8 * 1024) << "memory still rises:" << samples;
#endif

    // Typing still reaches every shell's terminal and echoes while all of them stream. The echo
    // comes after what the session already holds (its window and held output), so it is printed,
    // not timed; how fast a quiet shell echoes among fifty streaming ones is bench/sessions_bench.mjs.
    for (int ch = 1; ch <= kSessions; ++ch) bridge.send("session_write", {{"id", session_id(ch)}, {"data", "@@@@"}});
    std::vector<bool> echoed(kSessions, false);
    auto typed_at = Clock::now();
    Clock::duration last_echo{};
    while (std::count(echoed.begin(), echoed.end(), true) < kSessions) {
        ASSERT_LT(Clock::now() - typed_at, std::chrono::minutes(2)) << "a session never echoed";
        bridge.pump();
        for (int ch = 1; ch <= kSessions; ++ch) {
            std::string got = bridge.take_channel(static_cast<std::uint32_t>(ch));
            if (got.empty()) continue;
            bridge.send("session_ack", {{"id", session_id(ch)}, {"bytes", got.size()}});
            if (!echoed[ch - 1] && got.find('@') != std::string::npos) {
                echoed[ch - 1] = true;
                last_echo = Clock::now() - typed_at;
            }
        }
    }
    std::printf("every echo within %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(last_echo).count()));

    for (int ch = 1; ch <= kSessions; ++ch) bridge.send("session_close", {{"id", session_id(ch)}});
    EXPECT_EQ(bridge.finish(), 0);
}
