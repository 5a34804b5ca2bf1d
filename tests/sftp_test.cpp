// File commands over an open SSH session against OpenSSH's sshd and sftp-server on loopback,
// driven through the real bridge host as the files panel drives them.
#include "tests/support/bridge_process.h"
#include "tests/support/login_sshd.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

using namespace vrlq;
using namespace vrlq::test;
namespace fs = std::filesystem;

namespace {

// VERBOSE: sshd logs each subsystem request.
const std::string kVerboseSftp = std::string(kSftpSubsystem) + "LogLevel VERBOSE\n";

// An sshd with the sftp subsystem and a session on it for the bridge host.
struct SftpServer {
    explicit SftpServer(const std::string& extra = kVerboseSftp) : sshd("ed25519", kPasswordLogin, extra) {
        // A folder the test user may write in, also readable here.
        fs::permissions(remote.path(), fs::perms::all);
    }

    // Opens a session on channel `channel` and returns its id.
    std::string open_session(BridgeProcess& bridge, int channel) {
        auto open_id = bridge.send("session_open", open_args(spec_for(sshd), channel));
        Json key = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "host_key"; });
        bridge.call("prompt_respond", answer(key["nonce"], {{"kind", "accept_host_key"}, {"store", false}}));
        Json pw = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "password"; });
        bridge.call("prompt_respond", answer(pw["nonce"], password_answer(kPassword)));
        Json opened = bridge.wait_answer(open_id);
        EXPECT_TRUE(opened.contains("ok")) << opened.dump();
        std::string id = opened.value("ok", "");
        bridge.wait_event("session_state", [&](const Json& p) { return p["id"] == id && p["state"] == "open"; });
        return id;
    }
    // How often sshd was asked for the sftp subsystem (a refusal and a start are logged differently).
    std::size_t subsystem_requests() const {
        std::istringstream log(read_file(sshd.log()));
        std::size_t n = 0;
        for (std::string line; std::getline(log, line);)
            if (line.find("subsystem request for sftp") != std::string::npos || line.find("session: subsystem 'sftp'") != std::string::npos) ++n;
        return n;
    }

    LoginSshd sshd;
    TempDir remote;
};

std::string ok_text(const Json& reply) {
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.value("ok", "");
}

// Random contents of `size` bytes.
void write_random(const fs::path& p, std::size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    std::ofstream(p, std::ios::binary) << data;
}

std::string sha256(const fs::path& p) {
    std::string out = run("sha256sum '" + p.string() + "'").out;
    return out.substr(0, out.find(' '));
}

// The progress events of one transfer label, taken out of the bridge's queue.
std::vector<Json> progress_of(BridgeProcess& bridge, const std::string& transfer) {
    std::vector<Json> out;
    auto& events = bridge.events();
    for (auto it = events.begin(); it != events.end();) {
        if ((*it)["event"] == "sftp_progress" && (*it)["payload"]["transfer"] == transfer) {
            out.push_back((*it)["payload"]);
            it = events.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// The process ids below `pid` whose command name is `name` (the sshd process tree).
std::vector<pid_t> descendants_named(pid_t pid, const std::string& name) {
    std::vector<pid_t> found;
    std::istringstream children(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t child; children >> child;) {
        std::string comm = read_file("/proc/" + std::to_string(child) + "/comm");
        if (comm.substr(0, comm.find('\n')) == name) found.push_back(child);
        for (pid_t p : descendants_named(child, name)) found.push_back(p);
    }
    return found;
}

}  // namespace

TEST(SftpSession, OneSubsystemServesEveryCommandAndTheServersRefusalsComeThrough) {
    SftpServer server;
    Home home;
    BridgeProcess bridge({}, home.env());
    std::string id = server.open_session(bridge, 1);
    const std::string dir = server.remote.path().string();

    EXPECT_EQ(ok_text(bridge.call("sftp_home", {{"id", id}})), "/home/vrlqtest");

    // Folders first, then lower-case names, equal keys in the server's order; modes as octal text.
    fs::create_directory(server.remote / "Zeta");
    for (std::string name : {"beta", "Alpha", "ab", "abc"}) std::ofstream(server.remote / name) << name;
    fs::create_symlink("beta", server.remote / "link");
    ::chmod((server.remote / "beta").c_str(), 04755);
    Json listing = bridge.call("sftp_list", {{"id", id}, {"path", dir + "/"}})["ok"];
    EXPECT_EQ(listing["path"], dir + "/");
    EXPECT_EQ(listing["parent"], "/tmp");
    std::vector<std::string> names;
    for (auto& e : listing["entries"]) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "ab", "abc", "Alpha", "beta", "link"}));
    std::map<std::string, Json> by_name;
    for (auto& e : listing["entries"]) {
        EXPECT_EQ(e["path"], dir + "/" + e["name"].get<std::string>());
        by_name[e["name"]] = e;
    }
    EXPECT_EQ(by_name["Zeta"]["isDir"], true);
    EXPECT_EQ(by_name["beta"]["permissions"], "4755");
    EXPECT_EQ(by_name["beta"]["size"], 4);
    EXPECT_EQ(by_name["link"]["isSymlink"], true);
    EXPECT_EQ(by_name["link"]["isDir"], false);
    EXPECT_EQ(by_name["link"]["permissions"], "0777");
    fs::create_directory(server.remote / "empty");
    EXPECT_EQ(bridge.call("sftp_list", {{"id", id}, {"path", dir + "/empty"}})["ok"]["entries"], Json::array());

    // Operations and OpenSSH's own texts for what it refuses.
    EXPECT_EQ(bridge.call("sftp_mkdir", {{"id", id}, {"path", dir + "/new"}}), Json({{"ok", nullptr}}));
    EXPECT_TRUE(fs::is_directory(server.remote / "new"));
    EXPECT_EQ(bridge.call("sftp_mkdir", {{"id", id}, {"path", dir + "/new"}}),
              Json({{"err", "creating the directory failed for `" + dir + "/new`: Failure"}}));
    std::ofstream(server.remote / "Zeta" / "kept") << "x";
    EXPECT_EQ(bridge.call("sftp_delete", {{"id", id}, {"path", dir + "/Zeta"}, {"isDir", true}}),
              Json({{"err", "removing the directory failed for `" + dir + "/Zeta`: Failure"}}));
    EXPECT_TRUE(fs::exists(server.remote / "Zeta" / "kept"));
    EXPECT_EQ(bridge.call("sftp_delete", {{"id", id}, {"path", dir + "/Zeta"}, {"isDir", false}})["err"],
              "deleting failed for `" + dir + "/Zeta`: Failure");
    EXPECT_EQ(bridge.call("sftp_rename", {{"id", id}, {"from", dir + "/ab"}, {"to", dir + "/abc"}}),
              Json({{"err", "renaming failed for `" + dir + "/ab`: Failure"}}));
    EXPECT_EQ(read_file(server.remote / "abc"), "abc");
    EXPECT_EQ(bridge.call("sftp_rename", {{"id", id}, {"from", dir + "/ab"}, {"to", dir + "/new/ab"}}), Json({{"ok", nullptr}}));
    EXPECT_EQ(bridge.call("sftp_delete", {{"id", id}, {"path", dir + "/new/ab"}, {"isDir", false}}), Json({{"ok", nullptr}}));
    EXPECT_EQ(bridge.call("sftp_delete", {{"id", id}, {"path", dir + "/new"}, {"isDir", true}}), Json({{"ok", nullptr}}));
    EXPECT_FALSE(fs::exists(server.remote / "new"));
    EXPECT_EQ(bridge.call("sftp_list", {{"id", id}, {"path", dir + "/missing"}})["err"],
              "listing failed for `" + dir + "/missing`: No such file");

    EXPECT_EQ(server.subsystem_requests(), 1u);

    // Unknown and closed sessions.
    EXPECT_EQ(bridge.call("sftp_home", {{"id", "s99"}}), Json({{"err", "session s99 is not open"}}));
    bridge.call("session_close", {{"id", id}});
    EXPECT_EQ(bridge.call("sftp_list", {{"id", id}, {"path", "/"}}), Json({{"err", "session " + id + " is not open"}}));
}

TEST(SftpSession, AServerWithoutTheSubsystemCannotStartItAndTheNextCommandTriesAgain) {
    SftpServer server("LogLevel VERBOSE\n");
    Home home;
    BridgeProcess bridge({}, home.env());
    std::string id = server.open_session(bridge, 1);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string err = bridge.call("sftp_home", {{"id", id}}).value("err", "");
        EXPECT_EQ(err.rfind("could not start SFTP on this server: ", 0), 0u) << err;
    }
    EXPECT_EQ(server.subsystem_requests(), 2u);
}

// A stopped sftp-server: the listing fails after its deadline, and the terminal keeps echoing.
TEST(SftpSession, AStoppedServerFailsTheRequestAfterTenSecondsWhileTheTerminalEchoes) {
    SftpServer server;
    Home home;
    BridgeProcess bridge({}, home.env());
    std::string id = server.open_session(bridge, 1);
    ASSERT_TRUE(bridge.call("sftp_home", {{"id", id}}).contains("ok"));
    auto sftp_servers = descendants_named(server.sshd.pid, "sftp-server");
    ASSERT_EQ(sftp_servers.size(), 1u);
    ::kill(sftp_servers[0], SIGSTOP);

    auto started = std::chrono::steady_clock::now();
    auto list = bridge.send("sftp_list", {{"id", id}, {"path", "/"}});
    bridge.call("session_write", {{"id", id}, {"data", "echo EC\"\"HOED\n"}});
    wait_for_text(bridge, 1, "ECHOED");
    EXPECT_EQ(bridge.wait_answer(list), Json({{"err", "listing failed for `/`: the server did not answer within 10 seconds"}}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ::kill(sftp_servers[0], SIGCONT);
}

TEST(SftpTransfer, FilesRoundTripByteForByteWithProgress) {
    SftpServer server;
    Home home;
    BridgeProcess bridge({}, home.env());
    std::string id = server.open_session(bridge, 1);
    TempDir local;
    // Empty, one byte, around one 64 KiB buffer, and large enough for many requests in flight.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                             std::size_t{100} << 20}) {
        SCOPED_TRACE(size);
        std::string name = "f" + std::to_string(size);
        write_random(local / name, size, static_cast<unsigned>(size));
        std::string remote = (server.remote / name).string();
        Json up = bridge.call("sftp_upload", {{"id", id}, {"local", (local / name).string()}, {"remote", remote}, {"transfer", name}});
        EXPECT_EQ(up, Json({{"ok", size}}));
        EXPECT_EQ(sha256(remote), sha256(local / name));
        EXPECT_FALSE(fs::exists(remote + ".part"));
        EXPECT_FALSE(fs::exists(remote + ".part.source"));
        auto events = progress_of(bridge, name);
        EXPECT_LE(events.size(), 101u);
        EXPECT_EQ(events.empty(), size == 0);
        if (!events.empty()) {
            EXPECT_EQ(events.back(), Json({{"id", id}, {"transfer", name}, {"done", size}, {"total", size}}));
        }

        std::string back = (local / (name + ".back")).string();
        Json down = bridge.call("sftp_download", {{"id", id}, {"remote", remote}, {"local", back}, {"transfer", name}});
        EXPECT_EQ(down, Json({{"ok", size}}));
        EXPECT_EQ(sha256(back), sha256(local / name));
        EXPECT_FALSE(fs::exists(back + ".part"));
        EXPECT_EQ(fs::status(back).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        events = progress_of(bridge, name);
        EXPECT_LE(events.size(), 101u);
        EXPECT_EQ(events.empty(), size == 0);
        if (!events.empty()) {
            EXPECT_EQ(events.back()["done"], size);
        }
        fs::remove(remote);
    }

    // Uploading over an existing file replaces it; onto a folder fails at the rename.
    std::ofstream(local / "small") << "new";
    std::ofstream(server.remote / "small") << "old contents";
    EXPECT_EQ(bridge.call("sftp_upload", {{"id", id}, {"local", (local / "small").string()}, {"remote", (server.remote / "small").string()}, {"transfer", "small"}}),
              Json({{"ok", 3}}));
    EXPECT_EQ(read_file(server.remote / "small"), "new");
    fs::create_directory(server.remote / "folder");
    fs::permissions(server.remote / "folder", fs::perms::all);
    std::ofstream(server.remote / "folder" / "inside") << "x";
    std::string folder = (server.remote / "folder").string();
    EXPECT_EQ(bridge.call("sftp_upload", {{"id", id}, {"local", (local / "small").string()}, {"remote", folder}, {"transfer", "small"}})["err"],
              "finishing the upload of failed for `" + folder + "`: Failure");

    // A download target with "." or ".." components never leaves its folder.
    for (std::string target : {local.path().string() + "/../escaped", local.path().string() + "/./x", std::string("../x")}) {
        EXPECT_EQ(bridge.call("sftp_download", {{"id", id}, {"remote", (server.remote / "small").string()}, {"local", target}, {"transfer", "x"}}),
                  Json({{"err", "the download target `" + target + "` has a \".\" or \"..\" component"}}));
    }
    EXPECT_FALSE(fs::exists(local.path().parent_path() / "escaped.part"));
    EXPECT_EQ(bridge.call("sftp_upload", {{"id", id}, {"local", (local / "absent").string()}, {"remote", folder + "/x"}, {"transfer", "x"}}),
              Json({{"err", "could not read `" + (local / "absent").string() + "`: No such file or directory (os error 2)"}}));
    EXPECT_EQ(bridge.call("sftp_download", {{"id", id}, {"remote", folder + "/absent"}, {"local", (local / "a").string()}, {"transfer", "x"}}),
              Json({{"err", "opening failed for `" + folder + "/absent`: No such file"}}));
}

// A transfer cut off halfway continues from its part, unless the source has changed since.
TEST(SftpTransfer, ACutOffTransferContinuesFromItsPartOnlyWhileTheSourceIsUnchanged) {
    SftpServer server;
    Home home;
    BridgeProcess bridge({}, home.env());
    TempDir local;
    constexpr std::uint64_t size = std::uint64_t{100} << 20;
    write_random(server.remote / "big", size, 7);
    const std::string remote = (server.remote / "big").string(), target = (local / "big").string();

    // Cuts a transfer off once a third of it is in (its session closes), then opens the next session.
    std::string id = server.open_session(bridge, 1);
    int channel = 1;
    auto cut_off = [&](const std::string& command, const Json& args) {
        std::string label = args["transfer"];
        auto call = bridge.send(command, args);
        bridge.wait_event("sftp_progress", [&](const Json& p) { return p["transfer"] == label && p["done"].get<std::uint64_t>() * 3 >= size; });
        bridge.call("session_close", {{"id", id}});
        EXPECT_TRUE(bridge.wait_answer(call).contains("err"));
        progress_of(bridge, label);
        id = server.open_session(bridge, ++channel);
    };
    // The first progress event of a transfer that ended well.
    auto first_done = [&](const std::string& label) {
        auto events = progress_of(bridge, label);
        return events.empty() ? std::uint64_t{0} : events.front()["done"].get<std::uint64_t>();
    };

    cut_off("sftp_download", {{"id", id}, {"remote", remote}, {"local", target}, {"transfer", "down"}});
    std::uint64_t staged = fs::file_size(target + ".part");
    EXPECT_GE(staged * 3, size);
    EXPECT_EQ(bridge.call("sftp_download", {{"id", id}, {"remote", remote}, {"local", target}, {"transfer", "down"}}), Json({{"ok", size}}));
    EXPECT_GT(first_done("down"), staged) << "continued from the part";
    EXPECT_EQ(sha256(target), sha256(remote));
    EXPECT_FALSE(fs::exists(target + ".part.source"));

    const std::string up = (server.remote / "up").string();
    cut_off("sftp_upload", {{"id", id}, {"local", target}, {"remote", up}, {"transfer", "up"}});
    staged = fs::file_size(up + ".part");
    EXPECT_GE(staged * 3, size);
    EXPECT_EQ(bridge.call("sftp_upload", {{"id", id}, {"local", target}, {"remote", up}, {"transfer", "up"}}), Json({{"ok", size}}));
    EXPECT_GT(first_done("up"), staged) << "continued from the part";
    EXPECT_EQ(sha256(up), sha256(target));
    EXPECT_FALSE(fs::exists(up + ".part.source"));

    // The source changes (same size) after the cut: the transfer starts over.
    const std::string again = (server.remote / "again").string();
    cut_off("sftp_upload", {{"id", id}, {"local", target}, {"remote", again}, {"transfer", "again"}});
    write_random(target, size, 8);
    EXPECT_EQ(bridge.call("sftp_upload", {{"id", id}, {"local", target}, {"remote", again}, {"transfer", "again"}}), Json({{"ok", size}}));
    EXPECT_LT(first_done("again"), size / 100 + (256u << 10)) << "started over";
    EXPECT_EQ(sha256(again), sha256(target));
}
