// Bench action lines: each action of the table exactly, quoting that a real shell takes literally
// whatever the value, and names with control characters refused.
#include "app/erpnext.h"
#include "tests/support/inventory_bridge.h"
#include "tests/support/temp_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>

using namespace vrlq;
using vrlq::test::InventoryBridge;

namespace {

// What /bin/sh prints for `script`, run with no environment of ours beyond PATH.
std::string sh_output(const std::string& script) {
    int out[2];
    if (pipe(out) != 0) return "<pipe failed>";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

// Printable text heavy in what a shell treats specially.
std::string random_value(std::mt19937& rng) {
    static const std::string special = "'\"\\$`!*?[]{}()<>|&;#~ =%^,-\xc3\xa9";
    std::uniform_int_distribution<int> len(0, 24), pick(0, 3), printable(0x20, 0x7e);
    std::uniform_int_distribution<std::size_t> which(0, special.size() - 1);
    std::string s;
    for (int i = len(rng); i > 0; --i) s += pick(rng) == 0 ? static_cast<char>(printable(rng)) : special[which(rng)];
    return s;
}

}  // namespace

TEST(Erpnext, QuotesForThePosixShell) {
    EXPECT_EQ(shell_quote("it's"), R"('it'\''s')");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("$(reboot)`id`"), "'$(reboot)`id`'");
}

// Whatever the value, the shell gets back exactly that value as one word: nothing is expanded and
// nothing after the closing quote is run.
TEST(Erpnext, NoValueBreaksOutOfItsQuotes) {
    std::mt19937 rng(24);
    for (int i = 0; i < 300; ++i) {
        std::string v = random_value(rng);
        ASSERT_EQ(sh_output("printf '%s|' " + shell_quote(v)), v + "|") << v;
    }
}

TEST(Erpnext, BuildsEveryActionOfTheTable) {
    InventoryBridge b;
    const std::vector<std::pair<std::string, std::string>> table = {
        {"console", "console"},           {"mariadb", "mariadb"},
        {"migrate", "migrate"},           {"clear-cache", "clear-cache"},
        {"clear-website-cache", "clear-website-cache"}, {"backup", "backup"},
        {"backup-with-files", "backup --with-files"},   {"show-config", "show-config"},
        {"schedule", "enable-scheduler"}, {"build", "build"},
        {"doctor", "doctor"},             {"restart", "restart"},
        {"update", "update"},             {"version", "version"},
        {"watch", "watch"},
    };
    for (const auto& [action, sub] : table) {
        EXPECT_EQ(b.ok("erpnext_command", {{"bench", "/home/frappe/frappe-bench"}, {"site", " erp.local "}, {"action", action}}),
                  "cd '/home/frappe/frappe-bench' && bench --site 'erp.local' " + sub);
        // No site, or a site of blanks: no site part.
        EXPECT_EQ(b.ok("erpnext_command", {{"bench", "/srv/b"}, {"site", nullptr}, {"action", action}}), "cd '/srv/b' && bench " + sub);
        EXPECT_EQ(b.ok("erpnext_command", {{"bench", "/srv/b"}, {"site", "   "}, {"action", action}}), "cd '/srv/b' && bench " + sub);
    }
    EXPECT_EQ(b.ok("erpnext_command", {{"bench", "/srv/it's"}, {"site", "a'b"}, {"action", "migrate"}}),
              R"(cd '/srv/it'\''s' && bench --site 'a'\''b' migrate)");
}

TEST(Erpnext, RefusesUnknownActionsAndControlCharacters) {
    InventoryBridge b;
    EXPECT_EQ(b.err("erpnext_command", {{"bench", "/b"}, {"site", nullptr}, {"action", "Backup"}}),
              "`Backup` is not one of the offered commands");
    for (std::string bad : {std::string("logs\x15x"), std::string("a\tb"), std::string("a\x1b[2J"), std::string("a\x7f"),
                            std::string("a\xc2\x9b" "1m"), std::string("a\nreboot")}) {
        EXPECT_EQ(b.err("erpnext_command", {{"bench", "/srv/" + bad}, {"site", nullptr}, {"action", "build"}}),
                  "the bench path contains a control character — it cannot be typed into a shell safely");
        EXPECT_EQ(b.err("erpnext_command", {{"bench", "/srv/b"}, {"site", bad}, {"action", "migrate"}}),
                  "the site name contains a control character — it cannot be typed into a shell safely");
    }
    // Accented letters are not controls.
    EXPECT_EQ(b.ok("erpnext_command", {{"bench", "/srv/\xc3\xa9"}, {"site", nullptr}, {"action", "doctor"}}), "cd '/srv/\xc3\xa9' && bench doctor");
}

// The whole line in a real shell, with `bench` standing in as a function: it runs in the bench
// directory, with the site and subcommand as separate words, however odd the names.
TEST(Erpnext, TheLineRunsInTheBenchWithTheSiteAsOneWord) {
    vrlq::test::TempDir dir;
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i) {
        std::string name = random_value(rng);
        std::erase(name, '/');
        if (name.empty() || name == "." || name == "..") continue;
        auto bench = std::filesystem::path(dir.path()) / ("b" + name);
        std::filesystem::create_directory(bench);
        std::string site = random_value(rng);
        std::string line = bench_command_line(bench.string(), site, "backup-with-files");
        std::string trimmed = site;
        while (!trimmed.empty() && trimmed.front() == ' ') trimmed.erase(0, 1);
        while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
        std::string expected = bench.string() + "|" + (trimmed.empty() ? "" : "--site|" + trimmed + "|") + "backup|--with-files|";
        EXPECT_EQ(sh_output("bench() { pwd | tr -d '\\n'; printf '|'; printf '%s|' \"$@\"; }; " + line), expected) << line;
        std::filesystem::remove(bench);
    }
}

TEST(Erpnext, VersionsAreTheFirstNonEmptyValueAfterTheirPrefix) {
    const std::optional<std::string> out = "  erpnext 15.42.1\nfrappe\nfrappe -- 15.48.0 \nfrappe 9\n";
    EXPECT_EQ(value_after_prefix(out, "erpnext"), "15.42.1");
    EXPECT_EQ(value_after_prefix(out, "frappe"), "15.48.0");
    EXPECT_EQ(value_after_prefix(out, "Frappe"), std::nullopt);
    EXPECT_EQ(value_after_prefix(std::nullopt, "frappe"), std::nullopt);
    EXPECT_EQ(value_after_prefix(std::string("frappe - \n"), "frappe"), std::nullopt);
}
