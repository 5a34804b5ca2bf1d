// Sessions end to end through the real bridge host: a real shell on a pseudo terminal, its
// events, resizing, typing order and the end of the session; the session ids and open refusals.
#include "app/session/ack_window.h"
#include "tests/support/bridge_process.h"
#include "tests/support/session_calls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

using namespace vrlq;
using namespace vrlq::test;

namespace {

Json local_spec(const std::string& shell) { return quick_spec("local", shell, 0); }

// The number the shell printed as "<tag>=<n>=". Type the tag split ("P""ID") so that the echo of
// the typed line does not match.
pid_t printed_number(BridgeProcess& bridge, std::uint32_t channel, const std::string& tag) {
    for (;;) {
        const std::string& got = bridge.channel(channel);
        for (auto at = got.find(tag + "="); at != std::string::npos; at = got.find(tag + "=", at + 1)) {
            std::size_t digits = at + tag.size() + 1, end = digits;
            while (end < got.size() && std::isdigit(static_cast<unsigned char>(got[end]))) ++end;
            if (end > digits && end < got.size() && got[end] == '=') return std::stoi(got.substr(digits, end - digits));
        }
        bridge.wait_channel_bytes(channel, got.size() + 1);
    }
}

// Waits for a condition outside the bridge (a process, a terminal) with a generous deadline.
template <class Pred>
void wait_until(Pred done, const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("gave up waiting for " + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The state letter of a process ('R', 'S', 'Z', …), or 0 once it is gone.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos || line.rfind(')') + 2 >= line.size()) return 0;
    return line[line.rfind(')') + 2];
}

// Whether the process ignores SIGHUP, as nohup makes it do.
bool ignores_hang_up(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGHUP - 1)) & 1;
    return false;
}

// Waits until a write to the terminal of `pid` (which never reads it) has reached its input.
void wait_for_unread_input(pid_t pid) {
    int tty = open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(tty, 0);
    wait_until([&] {
        int queued = 0;
        return ioctl(tty, FIONREAD, &queued) == 0 && queued > 0;
    }, "the write to reach the terminal");
    close(tty);
}

}  // namespace

TEST(LocalShellSession, RunsBashFromOpenToExit) {
    BridgeProcess bridge;
    Json opened = bridge.call("session_open", open_args(local_spec("bash"), 1));
    ASSERT_EQ(opened, Json({{"ok", "s1"}}));
    bridge.wait_event("session_state", state_of("s1", "connecting"));
    bridge.wait_event("session_state", state_of("s1", "open"));

    EXPECT_EQ(bridge.call("session_resize", {{"id", "s1"}, {"cols", 120}, {"rows", 40}}), Json({{"ok", nullptr}}));
    // The marker is split so that the echo of the typed line does not match it.
    EXPECT_EQ(bridge.call("session_write", {{"id", "s1"}, {"data", "echo \"SIZE=$(stty size)=\"E\"ND\"\n"}}),
              Json({{"ok", nullptr}}));
    wait_for_text(bridge, 1, "SIZE=40 120=END");

    bridge.call("session_write", {{"id", "s1"}, {"data", "exit\n"}});
    bridge.wait_event("session_state", state_of("s1", "closed_clean"));
    EXPECT_EQ(bridge.call("session_write", {{"id", "s1"}, {"data", "x"}}), Json({{"err", "session is closed"}}));

    EXPECT_EQ(bridge.call("session_close", {{"id", "s1"}}), Json({{"ok", nullptr}}));
    EXPECT_EQ(bridge.call("session_close", {{"id", "s1"}}), Json({{"ok", nullptr}}));
    EXPECT_EQ(bridge.call("session_write", {{"id", "s1"}, {"data", "x"}}), Json({{"err", "no such session"}}));
    EXPECT_EQ(bridge.call("session_ack", {{"id", "s1"}, {"bytes", 5}}), Json({{"ok", nullptr}}));
    EXPECT_EQ(bridge.finish(), 0);
}

// The back end raises its own soft descriptor limit; a shell gets back the one the back end was
// started with.
TEST(LocalShellSession, TheShellGetsTheDescriptorLimitTheBackEndStartedWith) {
    BridgeProcess bridge({}, {}, {"/usr/bin/prlimit", "--nofile=1024:8192"});
    ASSERT_EQ(bridge.call("session_open", open_args(local_spec("bash"), 1)), Json({{"ok", "s1"}}));
    bridge.call("session_write", {{"id", "s1"}, {"data", "echo \"LIMIT=$(ulimit -Sn):$(ulimit -Hn)=\"E\"ND\"\n"}});
    std::string shown = wait_for_text(bridge, 1, "=END");
    EXPECT_NE(shown.find("LIMIT=1024:8192=END"), std::string::npos) << shown;
    bridge.call("session_close", {{"id", "s1"}});
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(LocalShellSession, AFailedOpenUsesUpItsNumberAndSendsNoEvent) {
    BridgeProcess bridge;
    EXPECT_EQ(bridge.call("session_open", open_args(local_spec("nosuch"), 1)),
              Json({{"err", "connection failed: no local shell called `nosuch`"}}));
    EXPECT_EQ(bridge.call("session_open", open_args(local_spec("BASH"), 2)),
              Json({{"err", "connection failed: no local shell called `BASH`"}}));
    EXPECT_EQ(bridge.call("session_open", open_args(local_spec("sh"), 3)), Json({{"ok", "s3"}}));
    bridge.wait_event("session_state", state_of("s3", "open"));
    // Only the first "connecting" of each open (it names the channel, so that the tab could close it).
    for (auto& e : bridge.events()) {
        if (!e["payload"].contains("channel")) {
            EXPECT_EQ(e["payload"]["id"], "s3") << e.dump();
        }
    }
    bridge.call("session_close", {{"id", "s3"}});
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(LocalShellSession, ManyWritesSentWithoutWaitingArriveInOrder) {
    BridgeProcess bridge;
    ASSERT_EQ(bridge.call("session_open", open_args(local_spec("bash"), 1)), Json({{"ok", "s1"}}));
    // The shell's terminal echo is off, so the channel shows only what cat writes back.
    bridge.call("session_write", {{"id", "s1"}, {"data", "stty -echo; echo RE\"ADY\"; exec cat\n"}});
    std::size_t ready = wait_for_text(bridge, 1, "READY\r\n").size();
    std::vector<std::int64_t> sent;
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        std::string piece = "<" + std::to_string(i) + ">";
        expected += piece;
        sent.push_back(bridge.send("session_write", {{"id", "s1"}, {"data", piece + (i % 50 == 49 ? "\n" : "")}}));
        if (i % 50 == 49) expected += "\r\n";
    }
    for (auto id : sent) ASSERT_EQ(bridge.wait_answer(id), Json({{"ok", nullptr}}));
    std::string got = wait_for_text(bridge, 1, "<999>\r\n");
    auto start = got.find("<0>", ready);
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(got.substr(start, expected.size()), expected);
    bridge.call("session_close", {{"id", "s1"}});
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(LocalShellSession, BinaryWritesReachTheProgramAsTheBytesTheyName) {
    BridgeProcess bridge;
    ASSERT_EQ(bridge.call("session_open", open_args(local_spec("bash"), 1)), Json({{"ok", "s1"}}));
    // A raw terminal hands every byte on as it is; od shows the eight that head reads.
    bridge.call("session_write", {{"id", "s1"}, {"data", "stty raw -echo; echo RE\"ADY\"; head -c 8 | od -An -tx1\n"}});
    wait_for_text(bridge, 1, "READY");
    // A mouse report at column 128 and row 192: U+00A0 is the byte 0xa0, not its UTF-8 form.
    EXPECT_EQ(bridge.call("session_write", {{"id", "s1"}, {"data", "\x1b[M\xc2\xa0\xc3\xa0\xc3\xbf"}, {"binary", true}}),
              Json({{"ok", nullptr}}));
    EXPECT_EQ(bridge.call("session_write", {{"id", "s1"}, {"data", "\xe2\x82\xac"}, {"binary", true}}),
              Json({{"err", "invalid args `data` for command `session_write`: a character above `U+00FF` in binary data"}}));
    EXPECT_EQ(bridge.call("session_write", {{"id", "s1"}, {"data", "\xc3\xa9"}, {"binary", false}}), Json({{"ok", nullptr}}));
    wait_for_text(bridge, 1, "1b 5b 4d a0 e0 ff c3 a9");
    bridge.call("session_close", {{"id", "s1"}});
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(SessionCommands, RefuseBadSpecsBeforeOpening) {
    BridgeProcess bridge;
    const std::string prefix = "invalid args `spec` for command `session_open`: ";
    Json base = local_spec("bash");
    Json both = base;
    both["keyPath"] = "/a";
    both["key_path"] = "/b";
    Json no_cols = base;
    no_cols.erase("cols");
    Json wide = base;
    wide["port"] = 70000;
    struct Case {
        Json spec;
        std::string err;
    } cases[] = {
        {both, "duplicate field `key_path`"},
        {no_cols, "missing field `cols`"},
        {wide, "invalid value: integer `70000`, expected u16"},
        {Json::array({"x", 1, "u", 80}), "invalid length 4, expected struct OpenSpec with 10 elements"},
        {Json::array({"x", 1, "u", 80, 24, nullptr, nullptr, nullptr, nullptr, nullptr, 1}),
         "invalid length 11, expected fewer elements in array"},
        {Json("bash"), "invalid type: string \"bash\", expected struct OpenSpec"},
    };
    for (auto& c : cases)
        EXPECT_EQ(bridge.call("session_open", open_args(c.spec, 1)), Json({{"err", prefix + c.err}})) << c.spec.dump();
    EXPECT_EQ(bridge.call("prompt_respond", {{"nonce", "p1"}, {"response", {{"kind", "cancel"}}}}),
              Json({{"err", "no active prompt broker"}}));
    // The array form with only the required fields opens as SSH (nothing listens on a port this
    // test picks, so it fails); the number is used, and the first open made the prompt broker.
    Json reply = bridge.call("session_open", open_args(Json::array({"127.0.0.1", 1, "u", 80, 24}), 1));
    EXPECT_TRUE(reply.contains("err")) << reply.dump();
    EXPECT_EQ(bridge.call("session_open", open_args(base, 1)), Json({{"ok", "s2"}}));
    EXPECT_EQ(bridge.call("prompt_respond", {{"nonce", "p1"}, {"response", {{"kind", "cancel"}}}}),
              Json({{"ok", false}}));
    bridge.call("session_close", {{"id", "s2"}});
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(SavedHostSession, UsesTheHostAndItsSettingsAndLogsTheSession) {
    BridgeProcess bridge;
    Json added = bridge.call("host_add", {{"draft", {{"label", "shell"}, {"hostname", "bash"}, {"port", 0},
                                                     {"protocol", "local"}, {"username", ""}}}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    std::int64_t host = added["ok"];
    Json scope = {{"kind", "host"}, {"id", host}};
    ASSERT_EQ(bridge.call("settings_write", {{"scope", scope}, {"key", "log_mode"}, {"value", "all"}}),
              Json({{"ok", nullptr}}));

    // The spec's own host and protocol are ignored for a saved host; its size is used.
    Json spec = {{"hostId", host}, {"host", "nosuch"}, {"port", 22}, {"username", "u"}, {"cols", 100}, {"rows", 30}};
    ASSERT_EQ(bridge.call("session_open", open_args(spec, 1)), Json({{"ok", "s1"}}));
    Json note = bridge.wait_event("session_note", [](const Json&) { return true; });
    std::string prefix = "logging to " + bridge.data_home() + "/com.qarn.vorlantique/logs/bash-";
    ASSERT_EQ(note["state"].get<std::string>().rfind(prefix, 0), 0u) << note.dump();
    std::string path = note["state"].get<std::string>().substr(std::string("logging to ").size());

    bridge.call("session_write", {{"id", "s1"}, {"data", "echo \"COLS=$(tput cols)=\"E\"ND\"; exit\n"}});
    bridge.wait_event("session_state", state_of("s1", "closed_clean"));
    std::string shown = wait_for_text(bridge, 1, "COLS=100=END");
    bridge.call("session_close", {{"id", "s1"}});
    EXPECT_EQ(bridge.finish(), 0);
    std::ifstream in(path, std::ios::binary);
    std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(logged, shown);  // the raw log holds exactly what the page was sent

    BridgeProcess second(bridge.data_home());
    ASSERT_EQ(second.call("settings_write", {{"scope", scope}, {"key", "auth_method"}, {"value", "key"}}),
              Json({{"ok", nullptr}}));
    EXPECT_EQ(second.call("session_open", open_args(spec, 1)),
              Json({{"err", "key authentication is selected but no key file is set"}}));
    spec["hostId"] = 999;
    EXPECT_EQ(second.call("session_open", open_args(spec, 1)),
              Json({{"err", "Query returned no rows"}}));
    EXPECT_EQ(second.finish(), 0);
}

// A recording writes backspace and form feed as \u0008 and \u000c, as every other control
// character but TAB, LF and CR.
TEST(SavedHostSession, ARecordingWritesControlCharactersAsUnicodeEscapes) {
    BridgeProcess bridge;
    Json spec = saved_host_session(bridge, "local", "bash", 0, {{"log_mode", "asciicast"}});
    ASSERT_EQ(bridge.call("session_open", open_args(spec, 1)), Json({{"ok", "s1"}}));
    Json note = bridge.wait_event("session_note", [](const Json&) { return true; });
    std::string path = note["state"].get<std::string>().substr(std::string("logging to ").size());
    bridge.call("session_write", {{"id", "s1"}, {"data", "printf 'A\\010B\\014C\\033D\\n'; exit\n"}});
    bridge.wait_event("session_state", state_of("s1", "closed_clean"));
    bridge.call("session_close", {{"id", "s1"}});
    EXPECT_EQ(bridge.finish(), 0);
    std::ifstream in(path, std::ios::binary);
    std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(recorded.find("A\\u0008B\\u000cC\\u001bD"), std::string::npos) << recorded;
}

TEST(LocalShellSession, ClosingASessionThePageFellBehindOnStillEndsItsOutput) {
    BridgeProcess bridge;
    ASSERT_EQ(bridge.call("session_open", open_args(local_spec("bash"), 1)), Json({{"ok", "s1"}}));
    // Nothing is acknowledged: the pump holds back and far more than the hold-back limit of
    // output piles up behind it (large reads without output processing).
    bridge.call("session_write", {{"id", "s1"}, {"data", "stty -opost; echo \"C\"\"AT=$$=\"; exec cat /dev/zero\n"}});
    pid_t cat = printed_number(bridge, 1, "CAT");
    bridge.wait_channel_bytes(1, kHoldBackBytes);
    // cat never waits for /dev/zero: once it sleeps, it waits for room in the terminal, so the
    // session holds all it may.
    wait_until([&] { return process_state(cat) == 'S'; }, "cat to wait for the terminal");
    EXPECT_EQ(bridge.call("session_close", {{"id", "s1"}}), Json({{"ok", nullptr}}));
    // The output that waited is let through and the session reports its end.
    bridge.wait_event("session_state", state_of("s1", "closed_clean"));
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(LocalShellSession, ClosingEndsAWriteThatTheProgramNeverReads) {
    BridgeProcess bridge;
    ASSERT_EQ(bridge.call("session_open", open_args(local_spec("bash"), 1)), Json({{"ok", "s1"}}));
    // A program in raw mode that never reads: a large paste fills the terminal's input and waits,
    // and the keystrokes typed after it wait behind it.
    bridge.call("session_write", {{"id", "s1"}, {"data", "stty raw -echo; echo \"P\"\"ID=$$=\"; exec sleep 1000\n"}});
    pid_t program = printed_number(bridge, 1, "PID");
    auto paste = bridge.send("session_write", {{"id", "s1"}, {"data", std::string(1 << 20, 'a')}});
    std::vector<std::int64_t> typed;
    for (int i = 0; i < 3; ++i) typed.push_back(bridge.send("session_write", {{"id", "s1"}, {"data", "x"}}));
    wait_for_unread_input(program);
    EXPECT_EQ(bridge.call("session_close", {{"id", "s1"}}), Json({{"ok", nullptr}}));
    // Everything sent while the session existed hears that it closed; later writes find no session.
    EXPECT_EQ(bridge.wait_answer(paste), Json({{"err", "session is closed"}}));
    for (auto id : typed) EXPECT_EQ(bridge.wait_answer(id), Json({{"err", "session is closed"}}));
    EXPECT_EQ(bridge.call("session_write", {{"id", "s1"}, {"data", "x"}}), Json({{"err", "no such session"}}));
    EXPECT_EQ(bridge.call("session_resize", {{"id", "s1"}, {"cols", 80}, {"rows", 24}}),
              Json({{"err", "no such session"}}));
    EXPECT_EQ(bridge.finish(), 0);
}

// Closing a tab hangs up its terminal as closing any Linux terminal does: the shell's jobs end
// with it, while what chose to outlive the terminal (nohup, disown) runs on.
TEST(LocalShellSession, ClosingHangsUpTheShellsJobsAndSparesWhatChoseToSurvive) {
    BridgeProcess bridge;
    ASSERT_EQ(bridge.call("session_open", open_args(local_spec("bash"), 1)), Json({{"ok", "s1"}}));
    bridge.call("session_write", {{"id", "s1"}, {"data", "echo \"S\"\"HELL=$$=\"\n"
                                                         "sleep 4242 & echo \"J\"\"OB=$!=\"\n"
                                                         "nohup sleep 4243 >/dev/null 2>&1 & echo \"N\"\"OHUP=$!=\"\n"
                                                         "sleep 4244 & disown; echo \"D\"\"ISOWNED=$!=\"\n"}});
    pid_t shell = printed_number(bridge, 1, "SHELL"), job = printed_number(bridge, 1, "JOB");
    pid_t survivors[] = {printed_number(bridge, 1, "NOHUP"), printed_number(bridge, 1, "DISOWNED")};
    ASSERT_NE(process_state(job), 0);
    // $! is known before nohup has set the hang-up aside: close only once it has.
    wait_until([&] { return ignores_hang_up(survivors[0]); }, "nohup to ignore the hang-up");
    EXPECT_EQ(bridge.call("session_close", {{"id", "s1"}}), Json({{"ok", nullptr}}));
    // Gone, or a zombie waiting for a parent that is not ours to reap it.
    auto ended = [](pid_t pid) { return process_state(pid) == 0 || process_state(pid) == 'Z'; };
    wait_until([&] { return ended(job) && ended(shell); }, "the shell and its job to end");
    for (pid_t pid : survivors) {
        EXPECT_FALSE(ended(pid)) << pid << " should have outlived the tab";
        kill(pid, SIGKILL);
    }
    EXPECT_EQ(bridge.finish(), 0);
}

// A program in the foreground that catches the hang-up and goes on is ended with the shell.
TEST(LocalShellSession, ClosingEndsAForegroundJobThatCaughtTheHangUp) {
    BridgeProcess bridge;
    ASSERT_EQ(bridge.call("session_open", open_args(local_spec("bash"), 1)), Json({{"ok", "s1"}}));
    bridge.call("session_write", {{"id", "s1"}, {"data", "bash -c 'trap \"echo caught\" HUP; "
                                                         "echo \"F\"\"G=$$=\"; while :; do sleep 0.05; done'\n"}});
    pid_t foreground = printed_number(bridge, 1, "FG");
    EXPECT_EQ(bridge.call("session_close", {{"id", "s1"}}), Json({{"ok", nullptr}}));
    wait_until([&] { return process_state(foreground) == 0 || process_state(foreground) == 'Z'; },
               "the foreground job to end");
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(LocalShellSession, PastesStuckInProgramsThatDoNotReadHoldUpNoOtherSession) {
    BridgeProcess bridge;
    constexpr int kStuck = 6;  // more than the blocking pool has threads
    std::vector<std::int64_t> pastes;
    for (int i = 1; i <= kStuck; ++i) {
        std::string id = "s" + std::to_string(i);
        ASSERT_EQ(bridge.call("session_open", open_args(local_spec("bash"), i)), Json({{"ok", id}}));
        bridge.call("session_write", {{"id", id}, {"data", "stty raw -echo; echo \"P\"\"ID=$$=\"; exec sleep 1000\n"}});
        pid_t program = printed_number(bridge, i, "PID");
        pastes.push_back(bridge.send("session_write", {{"id", id}, {"data", std::string(1 << 20, 'a')}}));
        wait_for_unread_input(program);
    }

    // Another tab still types and gets its echo.
    ASSERT_EQ(bridge.call("session_open", open_args(local_spec("bash"), 99)), Json({{"ok", "s7"}}));
    EXPECT_EQ(bridge.call("session_write", {{"id", "s7"}, {"data", "echo ST\"ILL\" FREE\n"}}), Json({{"ok", nullptr}}));
    wait_for_text(bridge, 99, "STILL FREE");

    for (int i = 1; i <= kStuck; ++i) bridge.call("session_close", {{"id", "s" + std::to_string(i)}});
    for (auto paste : pastes) EXPECT_EQ(bridge.wait_answer(paste), Json({{"err", "session is closed"}}));
    EXPECT_EQ(bridge.finish(), 0);
}
