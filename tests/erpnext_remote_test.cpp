// The bench commands against a real OpenSSH server on loopback: a fixture bench in a user's home,
// and fake `bench` and `supervisorctl` programs first on that user's PATH.
#include "tests/support/login_sshd.h"

#include <gtest/gtest.h>

using namespace vrlq;
using namespace vrlq::test;
using Sshd = LoginSshd;
using vrlq::test::BridgeProcess;

namespace {

constexpr const char* kBenchUser = "vrlqbench";
constexpr const char* kBenchHome = "/home/vrlqbench";
// Held for the whole test: every build tree's copy of it remakes and changes the one fixture home.
constexpr const char* kBenchLock = "/tmp/vrlq-test-vrlqbench.lock";

void write_file(const std::filesystem::path& p, const std::string& text, bool program = false) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    if (program) std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec);
}

// A bench at `dir`: three site folders with a configuration (one of them with a Ctrl-U in its
// name), one without, and log files beside other files.
void make_bench(const std::filesystem::path& dir) {
    write_file(dir / "sites/apps.txt", "frappe\nerpnext\n");
    write_file(dir / "sites/erp.local/site_config.json", "{}");
    write_file(dir / "sites/second.site/site_config.json", "{}");
    write_file(dir / "sites/bad\x15name/site_config.json", "{}");
    std::filesystem::create_directories(dir / "sites/assets");
    for (const char* log : {"logs/web.log", "logs/worker.error.log", "logs/evil\x15.log", "logs/notes.txt"})
        write_file(dir / log, "x\n");
}

// The user and its home, made afresh: an empty "frappe-bench" (not a bench, so the search goes
// on to "bench"), a bench whose name carries a quote, and the fake programs.
void make_fixture() {
    make_login_user(kBenchUser, kPassword);
    std::filesystem::path home = kBenchHome;
    for (const char* d : {"frappe-bench", "bench", "it's bench", "bin"}) std::filesystem::remove_all(home / d);
    std::filesystem::create_directories(home / "frappe-bench");
    make_bench(home / "bench");
    make_bench(home / "it's bench");
    write_file(home / "bin/bench",
               "#!/bin/sh\n[ \"$1\" = version ] && printf 'erpnext 15.42.1\\nfrappe\\nfrappe 15.48.0\\n'\n", true);
    write_file(home / "bin/supervisorctl",
               "#!/bin/sh\nprintf '%s\\n' 'frappe-bench-web:frappe-bench-frappe-web   RUNNING   pid 4711, uptime 2 days, 3:04:05'"
               " 'lonely' 'frappe-bench-workers:frappe-bench-frappe-worker STOPPED'\n",
               true);
    (void)!system((std::string("chown -R ") + kBenchUser + " " + kBenchHome).c_str());
}

Json bench_reply(const std::string& path) {
    return {{"path", path}, {"sites", {"erp.local", "second.site"}}, {"frappe", "15.48.0"}, {"erpnext", "15.42.1"}};
}

}  // namespace

TEST(ErpnextRemote, BenchWorkersAndLogsComeBackEveryTime) {
    HeldLock fixture(kBenchLock);
    make_fixture();
    Sshd sshd("ed25519", kPasswordLogin,
              std::string("SetEnv PATH=") + kBenchHome + "/bin:/usr/bin:/bin\n");
    Home home;
    BridgeProcess bridge({}, home.env());
    Json spec = spec_for(sshd);
    spec["username"] = kBenchUser;
    ASSERT_EQ(open_answering(bridge, spec, 1, kPassword), Json({{"ok", "s1"}}));

    const std::string bench = std::string(kBenchHome) + "/bench";
    const Json workers = Json::array(
        {{{"name", "frappe-bench-web:frappe-bench-frappe-web"}, {"state", "RUNNING"}, {"detail", "pid 4711, uptime 2 days, 3:04:05"}},
         {{"name", "frappe-bench-workers:frappe-bench-frappe-worker"}, {"state", "STOPPED"}, {"detail", ""}}});
    const Json logs = {"logs/web.log", "logs/worker.error.log"};
    for (int run = 0; run < 100; ++run) {
        ASSERT_EQ(bridge.call("erpnext_bench", {{"id", "s1"}, {"path", nullptr}}), Json({{"ok", bench_reply(bench)}}))
            << "run " << run;
        ASSERT_EQ(bridge.call("erpnext_workers", {{"id", "s1"}}), Json({{"ok", workers}})) << "run " << run;
        ASSERT_EQ(bridge.call("erpnext_logs", {{"id", "s1"}, {"bench", bench}}), Json({{"ok", logs}})) << "run " << run;
    }

    // A path of blanks is passed over; a path with a quote in it is quoted in every line.
    EXPECT_EQ(bridge.call("erpnext_bench", {{"id", "s1"}, {"path", "  "}}), Json({{"ok", bench_reply(bench)}}));
    const std::string quoted = std::string(kBenchHome) + "/it's bench";
    EXPECT_EQ(bridge.call("erpnext_bench", {{"id", "s1"}, {"path", "~/it's bench"}}), Json({{"ok", bench_reply(quoted)}}));
    EXPECT_EQ(bridge.call("erpnext_logs", {{"id", "s1"}, {"bench", quoted}}), Json({{"ok", logs}}));
    // No bench anywhere: null, not an error.
    std::filesystem::remove(std::string(kBenchHome) + "/bench/sites/apps.txt");
    EXPECT_EQ(bridge.call("erpnext_bench", {{"id", "s1"}, {"path", "/nowhere"}}), Json({{"ok", nullptr}}));

    EXPECT_EQ(bridge.call("erpnext_workers", {{"id", "s9"}}), Json({{"err", "that session is not an SSH connection"}}));
    bridge.call("session_close", {{"id", "s1"}});
    EXPECT_EQ(bridge.call("erpnext_logs", {{"id", "s1"}, {"bench", bench}}),
              Json({{"err", "that session is not an SSH connection"}}));
}
