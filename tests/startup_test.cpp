// Start-up as the user meets it: the data directory and "inventory.db", the in-memory fallback,
// which of the page's font families the machine has, and the bridge host's routing texts and protocol.
#include "app/app_commands.h"
#include "app/fonts.h"
#include "app/inventory_db.h"
#include "core/spawn.h"
#include "core/user_paths.h"
#include "tests/support/bridge_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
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

// The data directory and the database are the user's alone, whatever the umask; folders that
// exist already keep their mode.
TEST(Startup, DataFilesAreCreatedForTheUserAlone) {
    TempDir t;
    auto mode = [](const std::filesystem::path& p) { return static_cast<int>(std::filesystem::status(p).permissions()); };
    mode_t old_mask = umask(022);
    std::filesystem::create_directory(t / "existing");
    chmod((t / "existing").c_str(), 0755);
    auto fresh = open_with_data_home((t / "new/share").string());
    auto in_existing = open_with_data_home((t / "existing").string());
    umask(old_mask);
    EXPECT_FALSE(fresh.warning);
    EXPECT_FALSE(in_existing.warning);
    EXPECT_EQ(mode(t / "new"), 0700);
    EXPECT_EQ(mode(t / "new/share"), 0700);
    EXPECT_EQ(mode(t / "new/share/com.qarn.vorlantique"), 0700);
    EXPECT_EQ(mode(t / "new/share/com.qarn.vorlantique/inventory.db"), 0600);
    EXPECT_EQ(mode(t / "existing"), 0755);
    EXPECT_EQ(mode(t / "existing/com.qarn.vorlantique/inventory.db"), 0600);

    // The rollback journal of a write takes the database's mode: catch it while a write is open.
    in_existing.conn.exec("BEGIN IMMEDIATE; INSERT INTO host (label, hostname) VALUES ('web', 'h');");
    auto journal = t / "existing/com.qarn.vorlantique/inventory.db-journal";
    ASSERT_TRUE(std::filesystem::exists(journal));
    EXPECT_EQ(mode(journal), 0600);
    in_existing.conn.exec("COMMIT");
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

// The home directory is HOME when that is an absolute path, else the password database's:
// never a relative path, which would put the user's data wherever the program was started.
TEST(Startup, HomeIsNeverARelativePath) {
    auto entry = password_entry();
    ASSERT_TRUE(entry);
    std::string old_home = std::getenv("HOME");
    for (const char* home : {"relative/home", "", "~"}) {
        setenv("HOME", home, 1);
        EXPECT_EQ(home_dir(), std::filesystem::path(entry->home)) << home;
    }
    unsetenv("HOME");
    EXPECT_EQ(home_dir(), std::filesystem::path(entry->home));
    setenv("HOME", "/somewhere/else", 1);
    EXPECT_EQ(home_dir(), std::filesystem::path("/somewhere/else"));
    setenv("HOME", old_home.c_str(), 1);
}

// The restart goes through pkexec, which this machine cannot grant without a polkit daemon. A
// stand-in does what pkexec does: clears the environment, runs the program in root's home unless
// told --keep-cwd, and ends with 126 when the prompt is dismissed.
// The page names a family only where the engine would draw with it: one installed under that name
// (in any case), or a metric-compatible stand-in the configuration binds to the name; a default
// the configuration merely prefers (weakly) does not count, nor does a stand-in that is missing.
TEST(Startup, PageFontFamiliesAreThoseTheMachineHasOrStandsInForAndSystemUiIsWhatItsConfigurationDrawsItWith) {
    TempDir dir;
    std::ofstream(dir / "fonts.conf") << R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <alias binding="same"><family>system-ui</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <alias binding="same"><family>Vrlq Stand In</family><accept><family>DejaVu Sans Mono</family></accept></alias>
  <alias binding="same"><family>Vrlq Missing Stand In</family><accept><family>Vrlq No Such Font</family></accept></alias>
  <alias><family>Vrlq Weak</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>
</fontconfig>
)";
    setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);
    InstalledFonts fonts = installed_fonts(
        {"Vrlq Weak", "DejaVu Sans Mono", "Segoe UI", "dejavu sans", "Vrlq Missing Stand In", "Vrlq Stand In"});
    unsetenv("FONTCONFIG_FILE");
    EXPECT_EQ(fonts.found, (std::vector<std::string>{"DejaVu Sans Mono", "dejavu sans", "Vrlq Stand In"}));
    EXPECT_EQ(fonts.missing, (std::vector<std::string>{"Vrlq Weak", "Segoe UI", "Vrlq Missing Stand In"}));
    EXPECT_EQ(fonts.system_ui, "DejaVu Sans Mono");  // what the configuration draws system-ui with
    EXPECT_NE(std::find(fonts.monospace.begin(), fonts.monospace.end(), "DejaVu Sans Mono"), fonts.monospace.end());
}

TEST(RestartElevated, NewCopyStartsInTheExecutablesFolderOrTheFailureIsNamed) {
    TempDir t;
    auto write_script = [](const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p) << text;
        chmod(p.c_str(), 0755);
    };
    std::filesystem::create_directories(t / "bin");
    std::filesystem::create_directories(t / "path");
    std::filesystem::create_directories(t / "home");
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
    // A pkexec that a PATH of the user's might offer: it must never be the one that runs.
    write_script(t / "path/pkexec", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\nexit 1\n");
    // The new copy notes where it runs, how many arguments it got, the X cookie it was given, its
    // descriptor limit and whether it holds a descriptor this process opened without close-on-exec
    // (as the web engine does), then reports that it is up. Its folder's name holds "=", which env
    // would take for a variable.
    const std::string copy = R"sh(#!/bin/sh
[ -e /proc/$$/fd/57 ] && held=held || held=none
printf '%s %s %s %s %s\n' "$(pwd)" "$#" "$XAUTHORITY" "$(ulimit -Sn)" "$held" > "$(dirname "$0")/started"
printf 1 > "$VRLQ_RESTART_NOTIFY"
)sh";
    // This process raises its limit as the program does at start-up, from one of its own.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t started_with = std::min<rlim_t>(1000, limit.rlim_max - 1);
    limit.rlim_cur = started_with;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    raise_descriptor_limit();
    ASSERT_EQ(dup2(STDERR_FILENO, 57), 57);
    std::string old_path = std::getenv("PATH");
    setenv("PATH", ((t / "path").string() + ":" + old_path).c_str(), 1);
    std::string old_home = std::getenv("HOME");
    setenv("HOME", (t / "home").c_str(), 1);
    std::ofstream(t / "home/.Xauthority") << "cookie";
    std::string pkexec = (t / "bin/pkexec").string();
    unsetenv("PKEXEC_STATUS");

    struct {
        const char* folder;
        const char* xauthority;  // in this copy's environment; none: unset
        std::string passed;      // what the new copy gets
    } cases[] = {
        {"app dir", "/run/user/1000/xauth_abc", "/run/user/1000/xauth_abc"},
        {"app=dir", nullptr, (t / "home/.Xauthority").string()},  // the display needs the user's cookie
    };
    setenv("DISPLAY", ":99", 1);
    for (const auto& c : cases) {
        std::filesystem::create_directories(t / c.folder);
        write_script(t / c.folder / "vorlantique", copy);
        if (c.xauthority) setenv("XAUTHORITY", c.xauthority, 1);
        else unsetenv("XAUTHORITY");
        EXPECT_TRUE(spawn_elevated_copy((t / c.folder / "vorlantique").string(), pkexec.c_str()));
        EXPECT_EQ(read_file(t / c.folder / "started"),
                  (t / c.folder).string() + " 0 " + c.passed + " " + std::to_string(started_with) + " none\n");
    }
    close(57);
    unsetenv("XAUTHORITY");
    unsetenv("DISPLAY");

    std::string exe = (t / "app dir/vorlantique").string();
    for (auto [status, text] : {std::pair{"126", "the Administrator prompt was declined"},
                                std::pair{"127", "could not restart as Administrator (code 127)"}}) {
        setenv("PKEXEC_STATUS", status, 1);
        try {
            spawn_elevated_copy(exe, pkexec.c_str());
            ADD_FAILURE() << "no failure for status " << status;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    unsetenv("PKEXEC_STATUS");
    EXPECT_FALSE(std::filesystem::exists(t / "path/ran"));
    setenv("PATH", old_path.c_str(), 1);
    setenv("HOME", old_home.c_str(), 1);
}

// The restarted copy runs as root and is told where to report by a path in a folder of the
// user's. Only a FIFO owned by the user who asked (PKEXEC_UID) gets the byte; a symlink, a
// regular file or someone else's FIFO is left alone.
TEST(RestartElevated, TheRestartedCopyReportsOnlyToTheRequestersOwnFifo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as the restarted copy has";
    TempDir t;
    const uid_t user = 4242;
    auto fifo_of = [&](const std::string& name, uid_t owner) {
        auto p = t / name;
        mkfifo(p.c_str(), 0600);
        EXPECT_EQ(chown(p.c_str(), owner, owner), 0);
        return p;
    };
    std::ofstream(t / "root-only") << "secret";
    chmod((t / "root-only").c_str(), 0600);
    std::ofstream(t / "users-file") << "plain";
    EXPECT_EQ(chown((t / "users-file").c_str(), user, user), 0);
    auto users_fifo = fifo_of("users-fifo", user);
    auto roots_fifo = fifo_of("roots-fifo", 0);
    std::filesystem::create_symlink(t / "root-only", t / "link-to-file");
    std::filesystem::create_symlink(users_fifo, t / "link-to-fifo");

    // What reaches a FIFO's reader after notifying with `path` and `uid` (none: unset).
    auto notified = [&](const std::filesystem::path& target, const std::filesystem::path& path,
                        const char* uid) -> std::string {
        int rd = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        setenv(kRestartNotifyVar, path.c_str(), 1);
        if (uid) setenv("PKEXEC_UID", uid, 1);
        else unsetenv("PKEXEC_UID");
        notify_restart_requester();
        unsetenv("PKEXEC_UID");
        EXPECT_EQ(std::getenv(kRestartNotifyVar), nullptr);  // read once, then gone
        char buf[8];
        ssize_t n = read(rd, buf, sizeof buf);
        close(rd);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    };
    EXPECT_EQ(notified(users_fifo, users_fifo, "4242"), "1");
    EXPECT_EQ(notified(users_fifo, users_fifo, nullptr), "");        // not started by pkexec
    EXPECT_EQ(notified(users_fifo, users_fifo, "4242x"), "");        // not a user id
    EXPECT_EQ(notified(users_fifo, t / "link-to-fifo", "4242"), ""); // a symlink, even to the right FIFO
    EXPECT_EQ(notified(roots_fifo, roots_fifo, "4242"), "");         // someone else's FIFO

    for (const char* name : {"link-to-file", "users-file"}) {
        setenv(kRestartNotifyVar, (t / name).c_str(), 1);
        setenv("PKEXEC_UID", "4242", 1);
        notify_restart_requester();
        unsetenv("PKEXEC_UID");
    }
    EXPECT_EQ(read_file(t / "root-only"), "secret");
    EXPECT_EQ(read_file(t / "users-file"), "plain");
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
    // A bad value of a megabyte comes back as its first 200 characters.
    const std::string huge(1 << 20, 'x'), quoted = std::string(200, 'x') + "\u2026", long_key(300, 'k');
    const std::string long_key_quoted = std::string(200, 'k') + "\u2026";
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
        // Which command or arguments were meant cannot be told; the answer goes under the first id.
        {R"({"id": 8, "cmd": "is_elevated", "cmd": "host_delete", "args": {"id": 1}})", 8, not_a_call},
        {R"({"id": 9, "cmd": "host_delete", "args": {"id": 1}, "args": {"id": 2}})", 9, not_a_call},
        {R"({"id": 10, "cmd": "is_elevated", "args": {}, "id": 11})", 10, not_a_call},
        {R"({"id": 12, "cmd": "host_delete", "args": {"id": 1, "id": 2}, "id": 13})", 12,
         "invalid args `id` for command `host_delete`: duplicate field `id`"},
        {R"({"id": 14, "cmd": "host_delete", "args": {")" + long_key + R"(": 1, ")" + long_key + R"(": 2}})", 14,
         "invalid args `" + long_key_quoted + "` for command `host_delete`: duplicate field `" + long_key_quoted + "`"},
        {R"({"id": 15, "cmd": "host_delete", "args": {"id": ")" + huge + R"("}})", 15,
         "invalid args `id` for command `host_delete`: invalid type: string \"" + quoted + "\", expected i64"},
        {R"({"id": 16, "cmd": "prompt_respond", "args": {"nonce": "p1", "response": {"kind": ")" + huge + R"("}}})", 16,
         "invalid args `response` for command `prompt_respond`: unknown variant `" + quoted +
             "`, expected one of `accept_host_key`, `reject_host_key`, `text`, `cancel`"},
        {R"({"id": 17, "cmd": "session_open", "args": {"spec": {"host": "h", "port": 1, "username": "", "cols": 80, "rows": 24}, "channel": ")" +
             huge + R"("}})", 17,
         "invalid channel value `" + quoted + "`, expected a string in the `__CHANNEL__:ID` format"},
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
