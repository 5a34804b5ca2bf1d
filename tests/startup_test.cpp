// Start-up as the user meets it: the data directory and "inventory.db", the in-memory fallback,
// and the bridge host's routing texts and protocol.
#include "app/app_commands.h"
#include "app/inventory_db.h"
#include "tests/support/bridge_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

using namespace vrlq;
using vrlq::test::BridgeProcess;
using vrlq::test::TempDir;

namespace {

// Opens the inventory as start-up does, with XDG_DATA_HOME pointing at `data_home`.
InventoryOpen open_with_data_home(const std::string& data_home) {
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    return open_inventory_db();
}

std::vector<std::string> names(store::Database& db, const char* type) {
    auto st = db.prepare(std::string("SELECT name FROM sqlite_master WHERE type = '") + type + "' AND name NOT LIKE "
                         "'sqlite_%' ORDER BY name");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace

TEST(Startup, FirstStartCreatesTheDatabaseWithItsSchema) {
    TempDir t;
    auto opened = open_with_data_home(t.path().string());
    EXPECT_FALSE(opened.warning);
    EXPECT_TRUE(std::filesystem::exists(t / "com.qarn.vorlantique/inventory.db"));
    EXPECT_EQ(names(opened.conn, "table"),
              (std::vector<std::string>{"app_setting", "host", "host_group", "playbook", "snippet", "snippet_variable",
                                        "trigger_rule", "vault_meta", "vault_secret"}));
    EXPECT_EQ(names(opened.conn, "index"), std::vector<std::string>{"idx_host_group"});
    auto fk = opened.conn.prepare("PRAGMA foreign_keys");
    fk.one();
    EXPECT_EQ(fk.integer(0), 1);

    // A second start opens the same file and keeps what is in it.
    opened.conn.exec("INSERT INTO host (label, hostname) VALUES ('web', 'h')");
    auto again = open_with_data_home(t.path().string());
    auto count = again.conn.prepare("SELECT count(*) FROM host");
    count.one();
    EXPECT_EQ(count.integer(0), 1);
}

TEST(Startup, UnusableFileFallsBackToMemoryWithAWarning) {
    TempDir t;
    std::ofstream(t / "file") << "x";
    auto under_file = open_with_data_home((t / "file").string());
    EXPECT_EQ(under_file.warning, "Not a directory (os error 20)");
    under_file.conn.exec("INSERT INTO host (label, hostname) VALUES ('web', 'h')");  // still usable for the run

    // A file that is not a database is left exactly as it was.
    auto dir = t / "data" / "com.qarn.vorlantique";
    std::filesystem::create_directories(dir);
    std::string junk(4096, '\0');
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 37 + 11);
    std::ofstream(dir / "inventory.db", std::ios::binary) << junk;
    auto not_db = open_with_data_home((t / "data").string());
    EXPECT_EQ(not_db.warning, "file is not a database");
    EXPECT_EQ(read_file(dir / "inventory.db"), junk);

    // A folder where the file should be.
    std::filesystem::remove(dir / "inventory.db");
    std::filesystem::create_directory(dir / "inventory.db");
    auto folder = open_with_data_home((t / "data").string());
    EXPECT_EQ(folder.warning, "unable to open database file");
}

TEST(Startup, DataDirectoryFollowsHomeWhenXdgIsNotAbsolute) {
    TempDir t;
    setenv("XDG_DATA_HOME", "relative/path", 1);
    setenv("HOME", t.path().c_str(), 1);
    auto opened = open_inventory_db();
    EXPECT_FALSE(opened.warning);
    EXPECT_TRUE(std::filesystem::exists(t / ".local/share/com.qarn.vorlantique/inventory.db"));
}

// The restart goes through pkexec, which this machine cannot grant without a polkit daemon. A
// stand-in on PATH does what pkexec does: clears the environment, runs the program in root's home
// unless told --keep-cwd, and ends with 126 when the prompt is dismissed.
TEST(RestartElevated, NewCopyStartsInTheExecutablesFolderOrTheFailureIsNamed) {
    TempDir t;
    auto write_script = [](const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p) << text;
        chmod(p.c_str(), 0755);
    };
    std::filesystem::create_directories(t / "bin");
    std::filesystem::create_directories(t / "app dir");
    write_script(t / "bin/pkexec", R"sh(#!/bin/sh
keep=
while :; do
  case "$1" in
    --keep-cwd) keep=1; shift ;;
    --disable-internal-agent) shift ;;
    *) break ;;
  esac
done
[ -z "$PKEXEC_STATUS" ] || exit "$PKEXEC_STATUS"
[ -n "$keep" ] || cd ~root
exec /usr/bin/env -i "$@"
)sh");
    // The new copy notes where it runs and how many arguments it got, then reports that it is up.
    write_script(t / "app dir/vorlantique", R"sh(#!/bin/sh
printf '%s %s\n' "$(pwd)" "$#" > "$(dirname "$0")/started"
printf 1 > "$VRLQ_RESTART_NOTIFY"
)sh");
    std::string old_path = std::getenv("PATH");
    setenv("PATH", ((t / "bin").string() + ":" + old_path).c_str(), 1);
    std::string exe = (t / "app dir/vorlantique").string();

    unsetenv("PKEXEC_STATUS");
    EXPECT_TRUE(spawn_elevated_copy(exe));
    EXPECT_EQ(read_file(t / "app dir/started"), (t / "app dir").string() + " 0\n");

    for (auto [status, text] : {std::pair{"126", "the Administrator prompt was declined"},
                                std::pair{"127", "could not restart as Administrator (code 127)"}}) {
        setenv("PKEXEC_STATUS", status, 1);
        try {
            spawn_elevated_copy(exe);
            ADD_FAILURE() << "no failure for status " << status;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    unsetenv("PKEXEC_STATUS");
    setenv("PATH", old_path.c_str(), 1);
}

TEST(BridgeHost, RoutesNamesPermissionsAndPluginsWithTheirTexts) {
    BridgeProcess host;
    struct {
        const char* cmd;
        Json expected;
    } cases[] = {
        {"Host_add", {{"err", "Command Host_add not found"}}},
        {"plugin:dialog|message", {{"err", "Command plugin:dialog|message not allowed by ACL"}}},
        {"plugin:window|close", {{"err", "Command plugin:window|close not allowed by ACL"}}},
        {"plugin:dialog|open", {{"ok", nullptr}}},  // no window: as if cancelled
        {"is_elevated", {{"ok", geteuid() == 0}}},
        {"flash_taskbar", {{"ok", nullptr}}},
    };
    for (const auto& c : cases) EXPECT_EQ(host.call(c.cmd), c.expected) << c.cmd;
    if (geteuid() == 0) {
        EXPECT_EQ(host.call("restart_elevated"), (Json{{"err", "already running as Administrator"}}));
    }
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(host.data_home()) / "com.qarn.vorlantique/inventory.db"));
}

TEST(BridgeHost, AnswersEveryLineOnceUnderItsOwnIdAndEndsCleanlyAtEndOfInput) {
    BridgeProcess host;
    // Nested deeper than any call goes: refused as a whole, not followed down until the stack ends.
    const std::string deep = R"({"id": 5, "cmd": "is_elevated", "args": {"x": )" + std::string(100000, '[') +
                             std::string(100000, ']') + "}}";
    const std::string not_a_call = "not a call — send one JSON object with `id`, `cmd` and `args`";
    struct {
        std::string line;
        Json id;
        std::string err;
    } cases[] = {
        {"not json", nullptr, "the call is not valid JSON"},
        {"[1,2]", nullptr, not_a_call},
        {R"({"id": 3})", 3, not_a_call},
        {R"({"id": 4, "cmd": 5})", 4, not_a_call},
        {deep, 5, "the call nests deeper than 512 levels"},
        {R"({"id": 6, "cmd": "is_elevated", "args": {"x": tru}})", 6, "the call is not valid JSON"},
        // A lone surrogate, as JavaScript writes one, reads as U+FFFD.
        {R"({"id": 7, "cmd": "host_delete", "args": {"id": "bad\ud800name\udc00"}})", 7,
         "invalid args `id` for command `host_delete`: invalid type: string \"bad\xef\xbf\xbdname\xef\xbf\xbd\", "
         "expected i64"},
        {R"({"id": "s", "cmd": "host_delete", "args": {"id": "\ud83d\ude00"}})", "s",
         "invalid args `id` for command `host_delete`: invalid type: string \"\xf0\x9f\x98\x80\", expected i64"},
    };
    for (const auto& c : cases) {
        host.send_line(c.line);
        EXPECT_EQ(host.read_line(), Json({{"id", c.id}, {"err", c.err}})) << c.line.substr(0, 60);
    }
    host.send_line(R"({"id": 9, "cmd": "host_delete", "bytes": "AAEC"})");
    EXPECT_EQ(host.read_line()["id"], 9);
    EXPECT_EQ(host.finish(), 0);
}
