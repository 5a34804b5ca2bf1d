// What the back end does when the machine fails under it: a disk that fills up under a session
// log. Each failure ends in one sentence, keeps what was already written and lets the session go on.
#include "tests/support/bridge_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace vrlq;
using vrlq::test::BridgeProcess;

namespace {

Json open_args(Json spec, int channel) {
    return Json{{"spec", std::move(spec)}, {"channel", "__CHANNEL__:" + std::to_string(channel)}};
}

// Reads the session's output, acknowledging it as the page does, until `needle` has arrived.
std::string read_until(BridgeProcess& bridge, const std::string& id, std::uint32_t channel, const std::string& needle,
                       std::size_t& acked) {
    for (;;) {
        const std::string& got = bridge.channel(channel);
        if (got.size() > acked) {
            bridge.send("session_ack", {{"id", id}, {"bytes", got.size() - acked}});
            acked = got.size();
        }
        if (got.find(needle) != std::string::npos) return got;
        bridge.wait_channel_bytes(channel, got.size() + 1);
    }
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(DiskFaults, ASessionLogThatHitsTheFileSizeLimitStopsWithOneSentenceAndKeepsWhatItHolds) {
    // The process may write no file past 1 MiB: the log's writes fail as on a full disk.
    constexpr std::size_t kLimit = 1 << 20;
    BridgeProcess bridge({}, {}, {"/usr/bin/prlimit", "--fsize=" + std::to_string(kLimit)});
    Json added = bridge.call("host_add", {{"draft", {{"label", "shell"}, {"hostname", "bash"}, {"port", 0},
                                                     {"protocol", "local"}, {"username", ""}}}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    Json scope = {{"kind", "host"}, {"id", added["ok"]}};
    ASSERT_EQ(bridge.call("settings_write", {{"scope", scope}, {"key", "log_mode"}, {"value", "all"}}),
              Json({{"ok", nullptr}}));
    Json spec = {{"hostId", added["ok"]}, {"host", "-"}, {"port", 0}, {"username", ""}, {"cols", 80}, {"rows", 24}};
    ASSERT_EQ(bridge.call("session_open", open_args(spec, 1)), Json({{"ok", "s1"}}));
    std::string note = bridge.wait_event("session_note", [](const Json&) { return true; })["state"];
    ASSERT_EQ(note.rfind("logging to ", 0), 0u) << note;
    std::string path = note.substr(std::string("logging to ").size());

    // About 2.7 MB of output: the log fills up part-way.
    std::size_t acked = 0;
    bridge.call("session_write", {{"id", "s1"}, {"data", "seq 1 400000; echo \"FIR\"\"ST=DONE\"\n"}});
    read_until(bridge, "s1", 1, "FIRST=DONE", acked);
    Json stopped = bridge.wait_event("session_note", [](const Json&) { return true; });
    EXPECT_EQ(stopped, Json({{"id", "s1"}, {"state", "logging stopped: cannot write `" + path +
                                                         "`: File too large (os error 27)"}}));

    // The session goes on, and says it only once.
    bridge.call("session_write", {{"id", "s1"}, {"data", "seq 1 100000; echo \"SEC\"\"OND=DONE\"\n"}});
    std::string shown = read_until(bridge, "s1", 1, "SECOND=DONE", acked);
    bridge.call("session_close", {{"id", "s1"}});
    EXPECT_EQ(bridge.finish(), 0);
    for (const Json& e : bridge.events()) EXPECT_NE(e["event"], "session_note") << e.dump();

    // Everything up to the limit was logged, exactly as the page received it.
    std::string logged = file_text(path);
    EXPECT_EQ(logged.size(), kLimit);
    EXPECT_EQ(logged, shown.substr(0, logged.size()));
}

TEST(ProcessFaults, RunningOutOfDescriptorsFailsCommandsWithASentenceAndEverythingWorksOnceTheyAreBack) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    vrlq::test::TempDir home;  // the importers look here
    BridgeProcess bridge({}, {{"HOME", home.path().string()}, {"PUTTYDIR", "<unset>"}, {"XDG_CONFIG_HOME", "<unset>"}},
                         {"/usr/bin/prlimit", "--nofile=64"});
    Json draft = {{"label", "h"}, {"hostname", "h.example"}, {"port", 22}, {"protocol", "ssh"}, {"username", ""}};
    ASSERT_TRUE(bridge.call("host_add", {{"draft", draft}}).contains("ok"));
    Json shell = {{"protocol", "local"}, {"host", "bash"}, {"port", 0}, {"username", ""}, {"cols", 80}, {"rows", 24}};

    // Local shells until the descriptors run out: the last open is refused with a sentence.
    std::vector<std::string> open;
    Json refused;
    for (int channel = 1; channel <= 64 && refused.is_null(); ++channel) {
        Json r = bridge.call("session_open", open_args(shell, channel));
        if (r.contains("ok")) open.push_back(r["ok"]);
        else refused = r;
    }
    ASSERT_FALSE(refused.is_null()) << "64 descriptors were never used up";
    ASSERT_FALSE(open.empty());
    EXPECT_NE(refused["err"].get<std::string>().find("Too many open files"), std::string::npos) << refused.dump();

    // Meanwhile every other kind of command answers, with its result or one sentence.
    const std::pair<std::string, Json> calls[] = {
        {"tree_load", Json::object()},
        {"host_add", {{"draft", draft}}},
        {"settings_read", {{"scope", {{"kind", "global"}}}}},
        {"settings_write", {{"scope", {{"kind", "global"}}}, {"key", "font_size"}, {"value", 13}}},
        {"ssh_config_import", Json::object()},
        {"putty_import", Json::object()},
        {"vault_status", Json::object()},
        {"session_open", open_args(shell, 99)},
    };
    for (const auto& [cmd, args] : calls) {
        Json r = bridge.call(cmd, args);
        bool answered = r.contains("ok") || (r.contains("err") && r["err"].is_string() && !r["err"].get<std::string>().empty());
        EXPECT_TRUE(answered) << cmd << ": " << r.dump();
        if (r.contains("ok") && cmd == "session_open") open.push_back(r["ok"]);
    }
    // The sessions already open keep working.
    std::size_t acked = 0;
    bridge.call("session_write", {{"id", open.front()}, {"data", "echo \"STILL\"\"=HERE\"\n"}});
    read_until(bridge, open.front(), 1, "STILL=HERE", acked);

    // With the sessions closed, the descriptors are back and every command works again.
    for (const std::string& id : open) EXPECT_EQ(bridge.call("session_close", {{"id", id}}), Json({{"ok", nullptr}}));
    EXPECT_TRUE(bridge.call("host_add", {{"draft", draft}}).contains("ok"));
    Json tree = bridge.call("tree_load");
    ASSERT_TRUE(tree.contains("ok")) << tree.dump();
    EXPECT_GE(tree["ok"]["hosts"].size(), 2u);
    Json global = {{"kind", "global"}};
    EXPECT_EQ(bridge.call("settings_write", {{"scope", global}, {"key", "font_size"}, {"value", 14}}), Json({{"ok", nullptr}}));
    Json settings = bridge.call("settings_read", {{"scope", global}});
    ASSERT_TRUE(settings.contains("ok")) << settings.dump();
    EXPECT_EQ(settings["ok"]["resolved"]["font_size"], 14.0);
    Json again = bridge.call("session_open", open_args(shell, 100));
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    bridge.call("session_write", {{"id", again["ok"]}, {"data", "echo \"BACK\"\"=AGAIN\"\n"}});
    read_until(bridge, again["ok"], 100, "BACK=AGAIN", acked = 0);
    EXPECT_EQ(bridge.finish(), 0);
}

// The host runs as a user without the power to override file modes (nobody, when the tests run
// as root), so that the test can take the write permission of its data folder away while it runs.
class UnprivilegedHost {
public:
    UnprivilegedHost() {
        if (geteuid() == 0) {
            std::filesystem::permissions(home.path(), std::filesystem::perms::owner_all);
            EXPECT_EQ(chown(home.path().c_str(), kNobody, kNobody), 0);
            launcher = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                        "--clear-groups", "--inh-caps=-all"};
        }
    }
    // The data folder and every file in it, writable or not.
    void set_writable(bool writable) {
        namespace fs = std::filesystem;
        auto mode = writable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_exec;
        fs::path data = home.path() / "com.qarn.vorlantique";
        for (const auto& entry : fs::recursive_directory_iterator(data))
            if (entry.is_directory()) fs::permissions(entry.path(), mode);
        fs::permissions(data, mode);
    }

    static constexpr uid_t kNobody = 65534;
    vrlq::test::TempDir home;
    std::vector<std::string> launcher;
};

TEST(DiskFaults, ADataFolderThatTurnsReadOnlyRefusesWritesWithASentenceKeepsReadsAndCorruptsNothing) {
    UnprivilegedHost host;
    BridgeProcess bridge(host.home.path().string(), {{"HOME", host.home.path().string()}}, host.launcher);
    Json draft = {{"label", "kept"}, {"hostname", "kept.example"}, {"port", 22}, {"protocol", "ssh"}, {"username", "u"}};
    ASSERT_TRUE(bridge.call("host_add", {{"draft", draft}}).contains("ok"));
    Json global = {{"kind", "global"}};
    ASSERT_EQ(bridge.call("settings_write", {{"scope", global}, {"key", "font_size"}, {"value", 15}}),
              Json({{"ok", nullptr}}));
    // A local shell whose sessions keep a log in the data folder, one of them open before.
    Json shell_host = bridge.call("host_add", {{"draft", {{"label", "shell"}, {"hostname", "bash"}, {"port", 0},
                                                          {"protocol", "local"}, {"username", ""}}}});
    ASSERT_TRUE(shell_host.contains("ok")) << shell_host.dump();
    ASSERT_EQ(bridge.call("settings_write", {{"scope", {{"kind", "host"}, {"id", shell_host["ok"]}}}, {"key", "log_mode"},
                                             {"value", "all"}}),
              Json({{"ok", nullptr}}));
    Json shell = {{"hostId", shell_host["ok"]}, {"host", "-"}, {"port", 0}, {"username", ""}, {"cols", 80}, {"rows", 24}};
    ASSERT_EQ(bridge.call("session_open", open_args(shell, 1)), Json({{"ok", "s1"}}));
    std::string note = bridge.wait_event("session_note", [](const Json&) { return true; })["state"];
    ASSERT_EQ(note.rfind("logging to ", 0), 0u) << note;
    const std::string log_path = note.substr(std::string("logging to ").size());
    Json tree_before = bridge.call("tree_load");

    host.set_writable(false);
    draft["label"] = "lost";
    const std::pair<std::string, Json> writes[] = {
        {"host_add", {{"draft", draft}}},
        {"settings_write", {{"scope", global}, {"key", "font_size"}, {"value", 9}}},
        {"group_add", {{"name", "g"}, {"parentId", nullptr}}},
    };
    for (const auto& [cmd, args] : writes) {
        Json r = bridge.call(cmd, args);
        ASSERT_TRUE(r.contains("err")) << cmd << ": " << r.dump();
        EXPECT_EQ(r["err"], "attempt to write a readonly database") << cmd;
    }
    // Reads keep working and show what was stored before.
    EXPECT_EQ(bridge.call("tree_load"), tree_before);
    EXPECT_EQ(bridge.call("settings_read", {{"scope", global}})["ok"]["resolved"]["font_size"], 15.0);
    // Sessions go on: the open one keeps logging, a new one opens without a log and says so once.
    std::size_t acked = 0;
    bridge.call("session_write", {{"id", "s1"}, {"data", "echo \"STILL\"\"=LOGGED\"\n"}});
    read_until(bridge, "s1", 1, "STILL=LOGGED", acked);
    ASSERT_EQ(bridge.call("session_open", open_args(shell, 2)), Json({{"ok", "s2"}}));
    bridge.call("session_write", {{"id", "s2"}, {"data", "echo \"NEW\"\"=SESSION\"\n"}});
    read_until(bridge, "s2", 2, "NEW=SESSION", acked = 0);
    std::vector<Json> notes;
    for (const Json& e : bridge.events())
        if (e["event"] == "session_note") notes.push_back(e["payload"]);
    ASSERT_EQ(notes.size(), 1u) << "one note, for the session without a log";
    EXPECT_EQ(notes[0]["id"], "s2");
    const std::string unavailable = notes[0]["state"];
    EXPECT_EQ(unavailable.rfind("session log unavailable: " + (host.home.path() / "com.qarn.vorlantique" / "logs").string(), 0), 0u)
        << unavailable;
    EXPECT_NE(unavailable.find("Permission denied"), std::string::npos) << unavailable;
    for (const char* id : {"s1", "s2"}) EXPECT_EQ(bridge.call("session_close", {{"id", id}}), Json({{"ok", nullptr}}));

    // Writable again: the stored data is whole and writes work.
    host.set_writable(true);
    EXPECT_EQ(bridge.call("tree_load"), tree_before);
    ASSERT_TRUE(bridge.call("host_add", {{"draft", draft}}).contains("ok"));
    EXPECT_EQ(bridge.finish(), 0);
    std::string check = "sqlite3 '" + (host.home.path() / "com.qarn.vorlantique" / "inventory.db").string() +
                        "' 'PRAGMA integrity_check' | grep -qx ok";
    EXPECT_EQ(std::system(check.c_str()), 0);
    EXPECT_NE(file_text(log_path).find("STILL=LOGGED"), std::string::npos);
}
