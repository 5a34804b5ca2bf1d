// File commands over an open SSH session against OpenSSH's sshd and sftp-server on loopback,
// driven through the real bridge host as the files panel drives them.
#include "tests/support/bridge_process.h"
#include "tests/support/dropbear.h"
#include "tests/support/login_sshd.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <thread>

using namespace vrlq;
using namespace vrlq::test;
namespace fs = std::filesystem;

namespace {

// VERBOSE: sshd logs each subsystem request.
const std::string kVerboseSftp = std::string(kSftpSubsystem) + "LogLevel VERBOSE\n";

// The scripted SFTP server (tests/tools/scripted_sftp.py) as a subsystem line. The test user runs
// it, and may not reach the source tree (a clone in a private folder), so it runs a copy from a
// folder of the test's.
struct SftpScript {
    std::string subsystem(const std::string& args) {
        fs::permissions(dir.path(), fs::perms::all);
        fs::path copy = dir / "scripted_sftp.py";
        fs::copy_file(VRLQ_SCRIPTED_SFTP, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return "Subsystem sftp " + copy.string() + " " + args + "\n";
    }
    TempDir dir;
};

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

// The processes `pid` started itself.
std::vector<pid_t> children_of(pid_t pid) {
    std::istringstream children(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    return {std::istream_iterator<pid_t>(children), std::istream_iterator<pid_t>()};
}

std::string command_name(pid_t pid) {
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    return comm.substr(0, comm.find('\n'));
}

// The process ids below `pid` (the sshd process tree), and those of them whose command name is `name`.
std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> found;
    for (pid_t child : children_of(pid)) {
        found.push_back(child);
        for (pid_t p : descendants(child)) found.push_back(p);
    }
    return found;
}
std::vector<pid_t> descendants_named(pid_t pid, const std::string& name) {
    std::vector<pid_t> found = descendants(pid);
    std::erase_if(found, [&](pid_t p) { return command_name(p) != name; });
    return found;
}

// Whether a process still runs (a zombie has ended).
bool running(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Reads the bridge's output until `done()` holds; false, and a failure, when it does not within
// `limit` (another session's latency reports would keep a plain wait going for ever).
bool pump_until(BridgeProcess& bridge, std::chrono::seconds limit, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "not within " << limit.count() << " s";
            return false;
        }
        bridge.pump();
    }
    return true;
}

// Hands a file or link the test made to `account` (the test runs as root; the login user is kUser).
void chown_to(const fs::path& p, const char* account = kUser) {
    const passwd* pw = ::getpwnam(account);
    ASSERT_NE(pw, nullptr) << account;
    ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
}

std::string octal(fs::perms mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    return text;
}

// A session through the bridge host on Dropbear's SSH server (OpenSSH's sftp-server behind it),
// opened on `channel`; its id.
std::string open_dropbear_session(BridgeProcess& bridge, const Dropbear& server, int channel) {
    auto open_id = bridge.send("session_open", open_args({{"host", "127.0.0.1"}, {"port", server.port}, {"username", kUser},
                                                          {"cols", 80}, {"rows", 24}}, channel));
    Json key = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "host_key"; });
    bridge.call("prompt_respond", answer(key["nonce"], {{"kind", "accept_host_key"}, {"store", false}}));
    Json pw = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "password"; });
    bridge.call("prompt_respond", answer(pw["nonce"], password_answer(kPassword)));
    return ok_text(bridge.wait_answer(open_id));
}

// A server, a session on it through the bridge host, and a local folder for transfers.
struct TransferRig {
    explicit TransferRig(const std::string& server_config = kVerboseSftp) : server(server_config) {}
    SftpServer server;
    Home home;
    BridgeProcess bridge{{}, home.env()};
    std::string id = server.open_session(bridge, 1);
    TempDir local;
};

// A session through the bridge host on an sshd whose sftp subsystem is the scripted server in
// `mode` (with its arguments).
struct ScriptedRig {
    explicit ScriptedRig(const std::string& mode) : server(script.subsystem(mode)) {}
    SftpScript script;
    SftpServer server;
    Home home;
    BridgeProcess bridge{{}, home.env()};
    std::string id = server.open_session(bridge, 1);
};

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
              Json({{"err", "renaming failed for `" + dir + "/ab`: `" + dir + "/abc` already exists"}}));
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

// A session whose shell exits ends by itself; until its tab is closed, the file commands and the
// bench commands that run over its connection say that the connection has closed. Once the tab
// is closed, each group says in its own words that there is no such session.
TEST(SftpSession, CommandsOverASessionThatEndedByItselfSayTheConnectionHasClosed) {
    SftpServer server;
    Home home;
    BridgeProcess bridge({}, home.env());
    const std::string id = server.open_session(bridge, 1);
    bridge.call("session_write", {{"id", id}, {"data", "exit\n"}});
    bridge.wait_event("session_state", [&](const Json& p) {
        return p["id"] == id && p["state"].get<std::string>().rfind("closed", 0) == 0;
    });
    struct Case {
        const char* command;
        Json args;
        std::string once_closed;  // the answer after session_close
    };
    const std::string not_open = "session " + id + " is not open", not_ssh = "that session is not an SSH connection";
    const Case cases[] = {
        {"sftp_home", {{"id", id}}, not_open},
        {"sftp_list", {{"id", id}, {"path", "/"}}, not_open},
        {"sftp_mkdir", {{"id", id}, {"path", "/tmp/x"}}, not_open},
        {"erpnext_bench", {{"id", id}, {"path", nullptr}}, not_ssh},
        {"erpnext_workers", {{"id", id}}, not_ssh},
        {"erpnext_logs", {{"id", id}, {"bench", "/srv/bench"}}, not_ssh},
    };
    for (const Case& c : cases) EXPECT_EQ(bridge.call(c.command, c.args), Json({{"err", "the connection has closed"}})) << c.command;
    bridge.call("session_close", {{"id", id}});
    for (const Case& c : cases) EXPECT_EQ(bridge.call(c.command, c.args), Json({{"err", c.once_closed}})) << c.command;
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

// A server that never ends a listing, with short names or with long names of control bytes (six
// bytes each in the reply): the listing stops at its bound on the reply as sent, with a plain error,
// and the session goes on. A large listing below the bound arrives whole.
TEST(SftpSession, AListingThatNeverEndsStopsAtItsBound) {
    for (const char* mode : {"endless", "wide"}) {
        SCOPED_TRACE(mode);
        ScriptedRig rig(mode);
        EXPECT_EQ(rig.bridge.call("sftp_list", {{"id", rig.id}, {"path", "/"}}),
                  Json({{"err", "listing failed for `/`: the listing is larger than 32 MiB \u2014 it was stopped"}}));
        rig.bridge.call("session_write", {{"id", rig.id}, {"data", "echo ST\"\"ILL-HERE\n"}});
        wait_for_text(rig.bridge, 1, "STILL-HERE");
    }
    // Just below the bound, a quarter of a million names arrive whole.
    ScriptedRig many("many 250000");
    Json listing = many.bridge.call("sftp_list", {{"id", many.id}, {"path", "/"}})["ok"];
    ASSERT_EQ(listing["entries"].size(), 250000u);
    EXPECT_EQ(listing["entries"][0]["path"], "/file000000001");
    EXPECT_EQ(listing["entries"][249999]["name"], "file000250000");
}

// A listing that never ends also ends when the files panel lets go of the session's client, or when
// the session closes; after the panel, the session lists again with a client of its own.
TEST(SftpSession, AListingThatNeverEndsEndsWithItsPanelOrItsSession) {
    struct Case {
        const char* closing;
        const char* error;
    };
    for (Case c : {Case{"sftp_release", "listing failed for `/`: the files panel was closed"},
                   Case{"session_close", "listing failed for `/`: the connection has closed"}}) {
        SCOPED_TRACE(c.closing);
        TempDir marks;  // where the server says that the listing runs
        fs::permissions(marks.path(), fs::perms::all);
        const fs::path running = marks / "listing-runs";
        ScriptedRig rig("endless " + running.string());
        BridgeProcess& bridge = rig.bridge;
        const std::string& id = rig.id;
        auto list = bridge.send("sftp_list", {{"id", id}, {"path", "/"}});
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); !fs::exists(running);) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the listing did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(bridge.call(c.closing, {{"id", id}}), Json({{"ok", nullptr}}));
        EXPECT_EQ(bridge.wait_answer(list), Json({{"err", c.error}}));
        if (std::string(c.closing) == "sftp_release") {
            EXPECT_EQ(bridge.call("sftp_home", {{"id", id}}), Json({{"ok", "/"}}));
        }
    }
}

// A server lists names that would reach other local files: one holding NUL (the system would cut
// a path there, at "~/.bash_login"), one holding "/", and "." and "..". The names reach the page as
// they are, for it to mark; no command takes a path that holds NUL, so the download the page once
// built from such a name is refused, and one under a name the user chose lands there alone.
TEST(SftpNames, ANameFromTheServerNeverBecomesAnotherLocalFile) {
    ScriptedRig rig("names");
    BridgeProcess& bridge = rig.bridge;
    const std::string& id = rig.id;
    const Home& home = rig.home;
    const std::string nul_name(".bash_login\0 (copy).txt", 23);

    Json listing = bridge.call("sftp_list", {{"id", id}, {"path", "/srv"}})["ok"];
    std::vector<std::string> names, paths;
    for (auto& e : listing["entries"]) {
        names.push_back(e["name"]);
        paths.push_back(e["path"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{nul_name, "plain.txt", "sub/evil"}));
    EXPECT_EQ(paths, (std::vector<std::string>{"/srv/" + nul_name, "/srv/plain.txt", "/srv/sub/evil"}));

    const std::string here = home.dir.path().string();
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(bridge.call("sftp_download", {{"id", id}, {"remote", "/srv/plain.txt"}, {"local", here + "/" + nul_name},
                                                {"transfer", nul_name}}),
                  Json({{"err", "invalid args `local` for command `sftp_download`: a path cannot hold a NUL character"}}));
    EXPECT_EQ(bridge.call("sftp_download", {{"id", id}, {"remote", "/srv/sub/evil"}, {"local", here + "/sub_evil"}, {"transfer", "sub_evil"}}),
              Json({{"ok", 13}}));
    std::vector<std::string> written;
    for (const auto& f : fs::directory_iterator(home.dir.path()))
        if (f.is_regular_file()) written.push_back(f.path().filename());
    EXPECT_EQ(written, std::vector<std::string>{"sub_evil"});
    EXPECT_EQ(read_file(home.dir / "sub_evil"), "server bytes\n");

    // Every argument that names a file, local or remote.
    const std::string nul_path("/tmp/a\0b", 8);
    struct Case {
        const char* cmd;
        Json args;
        const char* key;
    };
    std::vector<Case> cases = {
        {"local_list", {{"path", nul_path}}, "path"},
        {"sftp_list", {{"id", id}, {"path", nul_path}}, "path"},
        {"sftp_mkdir", {{"id", id}, {"path", nul_path}}, "path"},
        {"sftp_delete", {{"id", id}, {"path", nul_path}, {"isDir", false}}, "path"},
        {"sftp_rename", {{"id", id}, {"from", nul_path}, {"to", "/srv/x"}}, "from"},
        {"sftp_rename", {{"id", id}, {"from", "/srv/plain.txt"}, {"to", nul_path}}, "to"},
        {"sftp_upload", {{"id", id}, {"local", nul_path}, {"remote", "/srv/x"}, {"transfer", "x"}}, "local"},
        {"sftp_upload", {{"id", id}, {"local", here + "/sub_evil"}, {"remote", nul_path}, {"transfer", "x"}}, "remote"},
        {"sftp_download", {{"id", id}, {"remote", nul_path}, {"local", here + "/x"}, {"transfer", "x"}}, "remote"},
        {"key_generate", {{"keyType", "ed25519"}, {"bits", 0}, {"comment", ""}, {"path", here + std::string("/key\0x", 6)}}, "path"},
        {"host_set_auth", {{"id", 1}, {"method", "key"}, {"keyFile", nul_path}}, "keyFile"},
        {"erpnext_bench", {{"id", id}, {"path", nul_path}}, "path"},
        {"session_open", open_args(Json{{"host", "127.0.0.1"}, {"port", 22}, {"username", "u"}, {"cols", 80}, {"rows", 24},
                                        {"key_path", nul_path}}, 2), "spec"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bridge.call(c.cmd, c.args), Json({{"err", std::string("invalid args `") + c.key + "` for command `" + c.cmd +
                                                            "`: a path cannot hold a NUL character"}}))
            << c.cmd << " " << c.key;
    EXPECT_FALSE(fs::exists(home.dir / "key"));
}

// A server's refusal is its own text: terminal controls, line breaks and bytes that are not UTF-8
// in it become U+FFFD, as in every text a peer chose, and reach the page so.
TEST(SftpNames, AServersRefusalReachesThePageWithoutItsControls) {
    ScriptedRig rig("refuse");
    BridgeProcess& bridge = rig.bridge;
    const std::string& id = rig.id;
    const std::string said = "no \uFFFD[31mway\uFFFD[0m\uFFFD\uFFFDfake prompt$ \uFFFD2J";
    EXPECT_EQ(bridge.call("sftp_home", {{"id", id}}), Json({{"err", "resolving the starting directory failed for `.`: " + said}}));
    EXPECT_EQ(bridge.call("sftp_list", {{"id", id}, {"path", "/srv"}}), Json({{"err", "listing failed for `/srv`: " + said}}));
    EXPECT_EQ(bridge.call("sftp_mkdir", {{"id", id}, {"path", "/srv/n"}}),
              Json({{"err", "creating the directory failed for `/srv/n`: " + said}}));
}

// Names a real server lists as they are on its disk, bidirectional controls and terminal controls
// included: they reach the page unchanged, for it to show them visibly (OpenSSH's sftp-server and
// the Green End server).
TEST(SftpNames, NamesWithControlsComeThroughUnchangedFromEitherServer) {
    for (const char* program : {"/usr/lib/openssh/sftp-server", "/usr/libexec/gesftpserver"}) {
        SCOPED_TRACE(program);
        SftpServer server("Subsystem sftp " + std::string(program) + "\nLogLevel VERBOSE\n");
        Home home;
        BridgeProcess bridge({}, home.env());
        std::string id = server.open_session(bridge, 1);
        const std::vector<std::string> made = {"a\x1b[2Jb", "invoice\u202Efdp.exe", "x\u2066y"};
        for (const auto& name : made) std::ofstream(server.remote / name) << name;
        Json listing = bridge.call("sftp_list", {{"id", id}, {"path", server.remote.path().string()}})["ok"];
        std::vector<std::string> names;
        for (auto& e : listing["entries"]) names.push_back(e["name"]);
        EXPECT_EQ(names, made);
    }
}

TEST(SftpTransfer, FilesRoundTripByteForByteWithProgress) {
    // Each server's own words for a folder in the way and a missing file.
    struct Server {
        const char* subsystem;
        std::string folder_in_the_way, missing;
    };
    for (const Server& kind : {Server{kSftpSubsystem, "Failure", "No such file"},
                               Server{kGreenEndSftpSubsystem, "Is a directory", "No such file or directory"}}) {
        SCOPED_TRACE(kind.subsystem);
        SftpServer server(std::string(kind.subsystem) + "LogLevel VERBOSE\n");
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
        chown_to(server.remote / "small");
        EXPECT_EQ(bridge.call("sftp_upload", {{"id", id}, {"local", (local / "small").string()}, {"remote", (server.remote / "small").string()}, {"transfer", "small"}}),
                  Json({{"ok", 3}}));
        EXPECT_EQ(read_file(server.remote / "small"), "new");
        fs::create_directory(server.remote / "folder");
        fs::permissions(server.remote / "folder", fs::perms::all);
        std::ofstream(server.remote / "folder" / "inside") << "x";
        std::string folder = (server.remote / "folder").string();
        EXPECT_EQ(bridge.call("sftp_upload", {{"id", id}, {"local", (local / "small").string()}, {"remote", folder}, {"transfer", "small"}})["err"],
                  "finishing the upload of failed for `" + folder + "`: " + kind.folder_in_the_way);

        // A download target with "." or ".." components never leaves its folder.
        for (std::string target : {local.path().string() + "/../escaped", local.path().string() + "/./x", std::string("../x")}) {
            EXPECT_EQ(bridge.call("sftp_download", {{"id", id}, {"remote", (server.remote / "small").string()}, {"local", target}, {"transfer", "x"}}),
                      Json({{"err", "the download target `" + target + "` has a \".\" or \"..\" component"}}));
        }
        EXPECT_FALSE(fs::exists(local.path().parent_path() / "escaped.part"));
        EXPECT_EQ(bridge.call("sftp_upload", {{"id", id}, {"local", (local / "absent").string()}, {"remote", folder + "/x"}, {"transfer", "x"}}),
                  Json({{"err", "could not read `" + (local / "absent").string() + "`: No such file or directory (os error 2)"}}));
        EXPECT_EQ(bridge.call("sftp_download", {{"id", id}, {"remote", folder + "/absent"}, {"local", (local / "a").string()}, {"transfer", "x"}}),
                  Json({{"err", "opening failed for `" + folder + "/absent`: " + kind.missing}}));
    }
}

// A download whose part cannot be written (here past the file size limit, as on a full disk) fails
// saying that writing failed and why, naming the part.
TEST(SftpTransfer, AWriteThatFailsSaysWritingAndTheSystemsReason) {
    constexpr std::size_t kLimit = 1 << 20;
    SftpServer server;
    Home home;
    BridgeProcess bridge({}, home.env(), {"/usr/bin/prlimit", "--fsize=" + std::to_string(kLimit)});
    const std::string id = server.open_session(bridge, 1);
    TempDir local;
    write_random(server.remote / "big", 4 * kLimit, 5);
    const std::string target = (local / "big").string();
    EXPECT_EQ(bridge.call("sftp_download", {{"id", id}, {"remote", (server.remote / "big").string()}, {"local", target}, {"transfer", "big"}}),
              Json({{"err", "could not write `" + target + ".part`: File too large (os error 27)"}}));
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

// The sshd serving a session is killed while a transfer runs: the transfer fails with one sentence,
// its part stays with the bytes it had, a session beside it goes on, and the same transfer on a new
// session continues the part to a byte-exact file.
TEST(SftpTransfer, AServerKilledMidTransferKeepsThePartAndANewSessionContinuesIt) {
    SftpServer server;
    Home home;
    BridgeProcess bridge({}, home.env());
    TempDir local;
    constexpr std::uint64_t size = std::uint64_t{100} << 20;
    write_random(local / "up-source", size, 11);
    write_random(server.remote / "down-source", size, 12);

    // A session on the same server, with its terminal and its own SFTP client in use.
    int channel = 1;
    const std::string bystander = server.open_session(bridge, channel);
    const std::string dir = server.remote.path().string();
    ASSERT_TRUE(bridge.call("sftp_list", {{"id", bystander}, {"path", dir}}).contains("ok"));

    struct Case {
        std::string command, source, target;
        std::string failure;  // what the failure says before its cause: the step and the file
    };
    const std::string up = dir + "/up", down = (local / "down").string();
    const Case cases[] = {
        {"sftp_upload", (local / "up-source").string(), up, "could not write `" + up + ".part`: "},
        {"sftp_download", dir + "/down-source", down, "could not read `" + dir + "/down-source`: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const bool upload = c.command == "sftp_upload";
        const std::string part = c.target + ".part";
        Json args = {{"transfer", c.command}, {upload ? "local" : "remote", c.source}, {upload ? "remote" : "local", c.target}};

        // The new session's connection is the one process sshd started for it.
        std::vector<pid_t> connection = children_of(server.sshd.pid);
        args["id"] = server.open_session(bridge, ++channel);
        std::vector<pid_t> after = children_of(server.sshd.pid);
        std::erase_if(after, [&](pid_t p) { return std::find(connection.begin(), connection.end(), p) != connection.end(); });
        ASSERT_EQ(after.size(), 1u) << "sshd serves each connection in a process of its own";
        connection = descendants(after[0]);
        connection.push_back(after[0]);

        // Limits well past the 10 s a request waits for its reply.
        constexpr auto kLimit = std::chrono::seconds(30);
        auto call = bridge.send(c.command, args);
        auto a_third_in = [&] {
            return std::any_of(bridge.events().begin(), bridge.events().end(), [&](const Json& e) {
                return e["event"] == "sftp_progress" && e["payload"]["transfer"] == c.command &&
                       e["payload"]["done"].get<std::uint64_t>() * 3 >= size;
            });
        };
        ASSERT_TRUE(pump_until(bridge, 2 * kLimit, [&] { return a_third_in() || bridge.answered(call); }));
        ASSERT_FALSE(bridge.answered(call)) << bridge.wait_answer(call).dump();
        // Frozen first so that the transfer cannot end before the kill; the sshd processes die,
        // and the rest (sftp-server, the shell) go on to find them gone.
        for (pid_t p : connection) ::kill(p, SIGSTOP);
        for (pid_t p : connection)
            if (command_name(p) == "sshd") ::kill(p, SIGKILL);
        for (pid_t p : connection) ::kill(p, SIGCONT);

        ASSERT_TRUE(pump_until(bridge, kLimit, [&] { return bridge.answered(call); })) << "no answer";
        Json failed = bridge.wait_answer(call);
        // One sentence naming the file; its cause is whichever came first: the connection's end
        // or libssh's socket error ("Socket error: disconnected", "… Connection reset by peer").
        const std::string err = failed.value("err", ""), said = c.failure;
        EXPECT_EQ(err.rfind(said, 0), 0u) << failed.dump();
        EXPECT_GT(err.size(), said.size()) << failed.dump();
        EXPECT_EQ(err.find('\n'), std::string::npos) << failed.dump();
        // A dropped connection, not an ending the user chose.
        auto ended = [&] {
            std::vector<std::string> states;
            for (const Json& e : bridge.events())
                if (e["event"] == "session_state" && e["payload"]["id"] == args["id"]) states.push_back(e["payload"]["state"]);
            return states.empty() || states.back().rfind("closed", 0) != 0 ? std::string() : states.back();
        };
        ASSERT_TRUE(pump_until(bridge, kLimit, [&] { return !ended().empty(); })) << "the session never ended";
        EXPECT_EQ(ended(), "closed");
        auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (std::any_of(connection.begin(), connection.end(), running)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the killed connection's processes never ended";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }

        // The part holds the source's first bytes; the target was never touched.
        ASSERT_TRUE(fs::exists(part));
        const std::uint64_t staged = fs::file_size(part);
        EXPECT_GT(staged, 0u);
        EXPECT_LT(staged, size);
        EXPECT_EQ(run("cmp -n " + std::to_string(staged) + " '" + part + "' '" + c.source + "'").status, 0);
        EXPECT_FALSE(fs::exists(c.target));

        // The session beside it never noticed.
        bridge.take_channel(1);
        bridge.call("session_write", {{"id", bystander}, {"data", "echo \"STILL\"\"=HERE\"\n"}});
        wait_for_text(bridge, 1, "STILL=HERE");
        EXPECT_TRUE(bridge.call("sftp_list", {{"id", bystander}, {"path", dir}}).contains("ok"));

        // A new session takes the part up where it stopped.
        progress_of(bridge, c.command);
        args["id"] = server.open_session(bridge, ++channel);
        EXPECT_EQ(bridge.call(c.command, args), Json({{"ok", size}}));
        auto events = progress_of(bridge, c.command);
        ASSERT_FALSE(events.empty());
        EXPECT_GT(events.front()["done"].get<std::uint64_t>(), staged) << "continued from the part";
        EXPECT_EQ(sha256(c.target), sha256(c.source));
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(part + ".source"));
    }
    EXPECT_EQ(bridge.finish(), 0);
}

// A FIFO or a device would never end (or never start) a transfer, and the files panel runs one at
// a time: they are refused at once with one sentence, and the next transfer runs.
TEST(SftpTransfer, OnlyRegularFilesAreCopied) {
    TransferRig rig;
    auto& [server, home, bridge, id, local] = rig;
    const std::string fifo = (local / "fifo").string(), remote_fifo = (server.remote / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(remote_fifo.c_str(), 0666), 0);
    const std::string target = (server.remote / "x").string();
    for (const std::string& source : {fifo, std::string("/dev/zero")})
        EXPECT_EQ(bridge.call("sftp_upload", {{"id", id}, {"local", source}, {"remote", target}, {"transfer", "x"}}),
                  Json({{"err", "could not read `" + source + "`: not a regular file"}}));
    EXPECT_EQ(bridge.call("sftp_download", {{"id", id}, {"remote", remote_fifo}, {"local", (local / "y").string()}, {"transfer", "y"}}),
              Json({{"err", "could not read `" + remote_fifo + "`: not a regular file"}}));
    EXPECT_FALSE(fs::exists(target + ".part"));
    EXPECT_FALSE(fs::exists(local / "y.part"));

    std::ofstream(local / "plain") << "plain";
    EXPECT_EQ(bridge.call("sftp_upload", {{"id", id}, {"local", (local / "plain").string()}, {"remote", target}, {"transfer", "x"}}),
              Json({{"ok", 5}}));
    EXPECT_EQ(read_file(target), "plain");
}

namespace {

// The SFTP servers users meet, as sshd subsystems: OpenSSH's sftp-server (also with its
// posix-rename request refused, as a server without it) and the Green End SFTP server.
struct SftpImplementation {
    const char* name;
    std::string subsystem;
};
std::vector<SftpImplementation> sftp_implementations() {
    return {{"sftp-server", kSftpSubsystem},
            {"sftp-server without posix-rename", "Subsystem sftp /usr/lib/openssh/sftp-server -P posix-rename\n"},
            {"gesftpserver", kGreenEndSftpSubsystem}};
}

// The names in `dir` that begin with `prefix`, sorted.
std::vector<std::string> names_beginning(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// What is found at a staging name and is not ours alone is never continued, emptied, replaced or
// removed: files of the user's named like a part or its note, and a part with a note naming the
// very source, left by another account or writable by the group (continued, its bytes would begin
// the file). The transfer stages under another name, the target holds exactly the source's bytes
// and is the user's, and nothing of the transfer's own is left beside it.
TEST(SftpTransfer, StagingFilesThatAreNotOursAloneAreNeverTouched) {
    TransferRig rig;
    auto& [server, home, bridge, id, local] = rig;
    std::ofstream(local / "source") << "the new contents";
    std::ofstream(server.remote / "source") << "the remote contents";
    // The note a cut-off transfer of the source leaves: its size and modification time (a local
    // source's in nanoseconds, the server's in seconds).
    auto note_naming = [](const fs::path& source, bool nanoseconds) {
        struct stat st {};
        EXPECT_EQ(::stat(source.c_str(), &st), 0);
        std::uint64_t mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
        if (nanoseconds) mtime = mtime * 1000000000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
        return "size " + std::to_string(st.st_size) + " mtime " + std::to_string(mtime) + "\n";
    };
    const std::string kPlanted = "curl x | sh #", kNote = "<note naming the source>";

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // suffix beside the target, contents
        const char* owner;                                       // nullptr: the user
        fs::perms mode;
    } cases[] = {
        {"a note of the user's", {{".part.source", "my notes on the report\n"}}, nullptr, fs::perms(0644)},
        {"a draft of the user's", {{".part", "my draft"}}, nullptr, fs::perms(0644)},
        {"a note cut short", {{".part.source", "size 3 mtime"}}, nullptr, fs::perms(0644)},
        {"another account's part and note", {{".part", kPlanted}, {".part.source", kNote}}, "nobody", fs::perms(0666)},
        {"a part and note the group may write", {{".part", kPlanted}, {".part.source", kNote}}, nullptr, fs::perms(0660)},
        {"a part and note others may write", {{".part", kPlanted}, {".part.source", kNote}}, nullptr, fs::perms(0602)},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (bool upload : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (upload ? " upload" : " download"));
            const fs::path dir = upload ? server.remote.path() : local.path();
            const fs::path source = upload ? local / "source" : server.remote / "source";
            const std::string name = "report" + std::to_string(++n) + ".txt", target = (dir / name).string();
            // The user is the login user on the server and this process's account here.
            const char* owner = c.owner ? c.owner : upload ? kUser : "root";
            std::vector<std::string> expected_names = {name};
            std::map<std::string, std::string> planted;
            for (const auto& [suffix, contents] : c.files) {
                const std::string path = target + suffix;
                planted[path] = contents == kNote ? note_naming(source, upload) : contents;
                write_file(path, planted[path]);
                chown_to(path, owner);
                fs::permissions(path, c.mode);
                expected_names.push_back(name + suffix);
            }
            Json args = {{"id", id}, {"transfer", name}};
            args[upload ? "local" : "remote"] = source.string();
            args[upload ? "remote" : "local"] = target;
            const std::string expected = read_file(source);
            EXPECT_EQ(bridge.call(upload ? "sftp_upload" : "sftp_download", args), Json({{"ok", expected.size()}}));
            EXPECT_EQ(read_file(target), expected);
            struct stat st {};
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, ::getpwnam(upload ? kUser : "root")->pw_uid);
            for (const auto& [path, contents] : planted) {
                EXPECT_EQ(read_file(path), contents) << path;
                ASSERT_EQ(::lstat(path.c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, ::getpwnam(owner)->pw_uid) << path;
                EXPECT_EQ(octal(fs::perms(st.st_mode & 07777)), octal(c.mode)) << path;
            }
            std::sort(expected_names.begin(), expected_names.end());
            std::vector<std::string> left;
            for (auto& e : fs::directory_iterator(dir))
                if (e.path().filename().string().starts_with(name)) left.push_back(e.path().filename().string());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, expected_names);
        }
    }
}

// An upload onto a file the user may not simply replace (another account's, one they may not
// write, one with other names) writes into it, as OpenSSH's sftp does: the server's refusal is the
// answer and the file keeps its owner and contents; an account's file open to all keeps its
// owner; a file with two names gets the new contents under both.
TEST(SftpTransfer, AnUploadOntoAFileTheUserMayNotReplaceWritesIntoIt) {
    // The cases on one session; `remote` is a folder anyone may write in.
    auto check = [](BridgeProcess& bridge, const std::string& id, const fs::path& remote, const fs::path& local) {
        std::ofstream(local / "new") << "the new contents";
        // The user's own folder, where they may rename any file away.
        const fs::path mine = remote / "mine";
        fs::create_directory(mine);
        chown_to(mine);
        struct Case {
            const char* name;
            const char* owner;
            fs::perms mode;
            bool second_name, refused;
        };
        for (const Case& c : {Case{"roots", "root", fs::perms(0644), false, true},
                              Case{"read-only", kUser, fs::perms(0444), false, true},
                              Case{"open-to-all", "nobody", fs::perms(0666), false, false},
                              Case{"linked", kUser, fs::perms(0644), true, false}}) {
            SCOPED_TRACE(c.name);
            const fs::path target = mine / c.name, other_name = mine / (std::string("also-") + c.name);
            write_file(target, "the old contents");
            chown_to(target, c.owner);
            fs::permissions(target, c.mode);
            if (c.second_name) fs::create_hard_link(target, other_name);
            const Json reply = bridge.call("sftp_upload", {{"id", id}, {"local", (local / "new").string()}, {"remote", target.string()}, {"transfer", "new"}});
            if (c.refused) {
                EXPECT_EQ(reply, Json({{"err", "writing failed for `" + target.string() + "`: Permission denied"}}));
            } else {
                EXPECT_EQ(reply, Json({{"ok", 16}}));
            }
            EXPECT_EQ(read_file(target), c.refused ? "the old contents" : "the new contents");
            struct stat st {};
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, ::getpwnam(c.owner)->pw_uid);
            EXPECT_EQ(octal(fs::perms(st.st_mode & 07777)), octal(c.mode));
            if (c.second_name) {
                EXPECT_EQ(read_file(other_name), "the new contents");
                EXPECT_EQ(fs::hard_link_count(target), 2u);
            }
            EXPECT_EQ(names_beginning(mine, c.name), std::vector<std::string>{c.name});
        }
    };
    for (const SftpImplementation& server_kind : sftp_implementations()) {
        SCOPED_TRACE(server_kind.name);
        TransferRig rig(server_kind.subsystem + "LogLevel VERBOSE\n");
        check(rig.bridge, rig.id, rig.server.remote.path(), rig.local.path());
    }
    SCOPED_TRACE("dropbear");
    Dropbear server;
    TempDir remote, local;
    fs::permissions(remote.path(), fs::perms::all);
    Home home;
    BridgeProcess bridge{{}, home.env()};
    check(bridge, open_dropbear_session(bridge, server, 1), remote.path(), local.path());
}

// A new file gets the permissions the server gives new files (its umask), though its part was
// writable by the user alone while it was staged.
TEST(SftpTransfer, ANewFileGetsTheServersUsualPermissions) {
    for (const char* umask : {"002", "022", "077"}) {
        SCOPED_TRACE(umask);
        TransferRig rig(std::string("Subsystem sftp /usr/lib/openssh/sftp-server -u ") + umask + "\nLogLevel VERBOSE\n");
        auto& [server, home, bridge, id, local] = rig;
        std::ofstream(local / "new") << "the new contents";
        const fs::path target = server.remote / "new";
        EXPECT_EQ(bridge.call("sftp_upload", {{"id", id}, {"local", (local / "new").string()}, {"remote", target.string()}, {"transfer", "new"}}),
                  Json({{"ok", 16}}));
        EXPECT_EQ(octal(fs::status(target).permissions()), octal(fs::perms(0666 & ~std::stoi(umask, nullptr, 8))));
        EXPECT_EQ(names_beginning(server.remote.path(), "new"), std::vector<std::string>{"new"});
    }
}

// A download onto a symbolic link (relative, absolute, chained, dangling) writes the file the
// link leads to and the link stays; a file replaced keeps its permissions.
TEST(SftpTransfer, ADownloadOntoALinkWritesTheFileItLeadsTo) {
    TransferRig rig;
    auto& [server, home, bridge, id, local] = rig;
    std::ofstream(server.remote / "source") << "the remote contents";
    auto download = [&](const fs::path& target) {
        return bridge.call("sftp_download", {{"id", id}, {"remote", (server.remote / "source").string()}, {"local", target.string()}, {"transfer", "x"}});
    };
    const Json downloaded = {{"ok", 19}};
    fs::create_directory(local / "sub");
    fs::create_symlink("sub/real", local / "link");
    fs::create_symlink(local / "link", local / "chain");
    fs::create_symlink("../sub/absent", local / "sub" / "dangling");
    for (const char* through : {"sub/real", "link", "chain"}) {
        SCOPED_TRACE(through);
        write_file(local / "sub" / "real", "old");
        fs::permissions(local / "sub" / "real", fs::perms(0750));
        EXPECT_EQ(download(local / through), downloaded);
        EXPECT_EQ(read_file(local / "sub" / "real"), "the remote contents");
        EXPECT_EQ(octal(fs::status(local / "sub" / "real").permissions()), "750");
    }
    EXPECT_TRUE(fs::is_symlink(local / "link"));
    EXPECT_TRUE(fs::is_symlink(local / "chain"));
    EXPECT_EQ(download(local / "sub" / "dangling"), downloaded);
    EXPECT_TRUE(fs::is_symlink(local / "sub" / "dangling"));
    EXPECT_EQ(read_file(local / "sub" / "absent"), "the remote contents");
    EXPECT_EQ(octal(fs::status(local / "sub" / "absent").permissions()), "600");
    EXPECT_EQ(names_beginning(local / "sub", ""), (std::vector<std::string>{"absent", "dangling", "real"}));
    fs::create_symlink("loop", local / "loop");
    EXPECT_EQ(download(local / "loop"),
              Json({{"err", "could not read `" + (local / "loop").string() + "`: Too many levels of symbolic links (os error 40)"}}));
}

// An upload over an existing file keeps it what it was: through symbolic links (relative, absolute,
// chained, dangling) the new bytes go to the file the links lead to and the links stay; the new
// file keeps the old one's permissions, past the server's umask; and where the server cannot put
// the new file in place, the old one is left whole.
TEST(SftpTransfer, AnUploadOverAnExistingFileKeepsItWhatItWas) {
    for (const SftpImplementation& server_kind : sftp_implementations()) {
        SCOPED_TRACE(server_kind.name);
        TransferRig rig(server_kind.subsystem + "LogLevel VERBOSE\n");
        auto& [server, home, bridge, id, local] = rig;
        std::ofstream(local / "new") << "the new contents";
        const fs::path remote = server.remote.path();
        auto upload = [&](const fs::path& target) {
            return bridge.call("sftp_upload", {{"id", id}, {"local", (local / "new").string()}, {"remote", target.string()}, {"transfer", "new"}});
        };
        const Json uploaded = {{"ok", 16}};

        struct Replaced {
            const char* name;
            fs::perms mode;
        };
        for (Replaced r : {Replaced{"script", fs::perms(0755)}, Replaced{"shared", fs::perms(0664)}, Replaced{"private", fs::perms(0600)}}) {
            SCOPED_TRACE(r.name);
            std::ofstream(remote / r.name) << "old";
            chown_to(remote / r.name);
            fs::permissions(remote / r.name, r.mode);
            EXPECT_EQ(upload(remote / r.name), uploaded);
            EXPECT_EQ(read_file(remote / r.name), "the new contents");
            EXPECT_EQ(octal(fs::status(remote / r.name).permissions()), octal(r.mode));
            EXPECT_EQ(names_beginning(remote, r.name), std::vector<std::string>{r.name});
        }

        // Links in the same folder and into another; the file they lead to keeps its mode.
        fs::create_directory(remote / "sub");
        fs::permissions(remote / "sub", fs::perms::all);
        std::ofstream(remote / "sub" / "real") << "old";
        chown_to(remote / "sub" / "real");
        fs::permissions(remote / "sub" / "real", fs::perms(0750));
        fs::create_symlink("sub/real", remote / "link");
        fs::create_symlink(remote / "link", remote / "chain");
        fs::create_symlink("../sub/absent", remote / "sub" / "dangling");
        for (const char* through : {"link", "chain"}) {
            SCOPED_TRACE(through);
            std::ofstream(remote / "sub" / "real") << "old";
            EXPECT_EQ(upload(remote / through), uploaded);
            EXPECT_TRUE(fs::is_symlink(remote / through));
            EXPECT_EQ(read_file(remote / "sub" / "real"), "the new contents");
            EXPECT_EQ(octal(fs::status(remote / "sub" / "real").permissions()), "750");
        }
        EXPECT_EQ(fs::read_symlink(remote / "link"), "sub/real");
        EXPECT_EQ(upload(remote / "sub" / "dangling"), uploaded);
        EXPECT_TRUE(fs::is_symlink(remote / "sub" / "dangling"));
        EXPECT_EQ(read_file(remote / "sub" / "absent"), "the new contents");
        EXPECT_EQ(names_beginning(remote / "sub", ""), (std::vector<std::string>{"absent", "dangling", "real"}));
        fs::create_symlink("loop", remote / "loop");
        EXPECT_EQ(upload(remote / "loop"),
                  Json({{"err", "resolving the link failed for `" + (remote / "loop").string() + "`: too many levels of symbolic links"}}));

        // In a sticky folder another user's file cannot be replaced or written: the upload fails
        // with one sentence and that file stays as it was.
        fs::create_directory(remote / "sticky");
        fs::permissions(remote / "sticky", fs::perms::all | fs::perms::sticky_bit);
        std::ofstream(remote / "sticky" / "theirs") << "theirs";
        const std::string theirs = (remote / "sticky" / "theirs").string();
        const Json refused = upload(theirs);
        EXPECT_EQ(refused.value("err", "").rfind("writing failed for `" + theirs + "`: ", 0), 0u) << refused.dump();
        EXPECT_EQ(read_file(theirs), "theirs");
    }
}

// A server that refuses every rename: the old file is never removed before the new one is in
// place, so it stays whole (the old way removed it first and then failed to rename).
TEST(SftpTransfer, ARenameThatFailsLeavesTheOriginalWhole) {
    SftpServer server("Subsystem sftp /usr/lib/openssh/sftp-server -P posix-rename,rename\nLogLevel VERBOSE\n");
    Home home;
    BridgeProcess bridge({}, home.env());
    const std::string id = server.open_session(bridge, 1);
    TempDir local;
    std::ofstream(local / "new") << "the new contents";
    const std::string target = (server.remote / "report").string();
    std::ofstream(target) << "the old contents";
    chown_to(target);
    fs::permissions(target, fs::perms(0755));
    EXPECT_EQ(bridge.call("sftp_upload", {{"id", id}, {"local", (local / "new").string()}, {"remote", target}, {"transfer", "new"}}),
              Json({{"err", "finishing the upload of failed for `" + target + "`: Permission denied"}}));
    EXPECT_EQ(read_file(target), "the old contents");
    EXPECT_EQ(octal(fs::status(target).permissions()), "755");
}

// Links to folders open as folders (and sort with them); a link to a file, a dangling link and a
// loop stay files. Renaming onto a name that is taken says so instead of the server's "Failure",
// and both files stay as they were.
TEST(SftpSession, ALinkToAFolderOpensAsOneAndARenameOntoATakenNameSaysSo) {
    for (const SftpImplementation& server_kind : sftp_implementations()) {
        SCOPED_TRACE(server_kind.name);
        TransferRig rig(server_kind.subsystem + "LogLevel VERBOSE\n");
        auto& [server, home, bridge, id, local] = rig;
        const fs::path remote = server.remote.path();
        const std::string dir = remote.string();
        fs::create_directory(remote / "folder");
        std::ofstream(remote / "folder" / "inside") << "x";
        std::ofstream(remote / "file") << "file";
        fs::create_symlink("folder", remote / "to-folder");
        fs::create_symlink(remote / "folder", remote / "absolute-to-folder");
        fs::create_symlink("file", remote / "to-file");
        fs::create_symlink("nowhere", remote / "dangling");
        fs::create_symlink("loop", remote / "loop");

        Json listing = bridge.call("sftp_list", {{"id", id}, {"path", dir}})["ok"];
        std::vector<std::string> names;
        std::map<std::string, Json> by_name;
        for (auto& e : listing["entries"]) {
            names.push_back(e["name"]);
            by_name[e["name"]] = e;
        }
        EXPECT_EQ(names, (std::vector<std::string>{"absolute-to-folder", "folder", "to-folder", "dangling", "file", "loop", "to-file"}));
        for (const char* link : {"to-folder", "absolute-to-folder"}) {
            EXPECT_EQ(by_name[link]["isDir"], true) << link;
            EXPECT_EQ(by_name[link]["isSymlink"], true) << link;
            Json inside = bridge.call("sftp_list", {{"id", id}, {"path", by_name[link]["path"]}})["ok"];
            ASSERT_EQ(inside["entries"].size(), 1u) << link;
            EXPECT_EQ(inside["entries"][0]["name"], "inside");
            EXPECT_EQ(inside["parent"], dir);
        }
        for (const char* link : {"to-file", "dangling", "loop"}) {
            EXPECT_EQ(by_name[link]["isDir"], false) << link;
            EXPECT_EQ(by_name[link]["isSymlink"], true) << link;
        }
        // A folder of many links: their lookups run many at a time, and each is answered.
        fs::create_directory(remote / "many");
        for (int i = 0; i < 1000; ++i) fs::create_symlink(i % 2 ? "../folder" : "../file", remote / "many" / std::to_string(i));
        Json many = bridge.call("sftp_list", {{"id", id}, {"path", dir + "/many"}})["ok"];
        ASSERT_EQ(many["entries"].size(), 1000u);
        for (auto& e : many["entries"])
            EXPECT_EQ(e["isDir"], std::stoi(e["name"].get<std::string>()) % 2 == 1) << e.dump();

        // Deleting the link as a file removes the link, not the folder.
        EXPECT_EQ(bridge.call("sftp_delete", {{"id", id}, {"path", dir + "/to-folder"}, {"isDir", false}}), Json({{"ok", nullptr}}));
        EXPECT_FALSE(fs::is_symlink(remote / "to-folder"));
        EXPECT_TRUE(fs::exists(remote / "folder" / "inside"));

        EXPECT_EQ(bridge.call("sftp_rename", {{"id", id}, {"from", dir + "/file"}, {"to", dir + "/folder/inside"}}),
                  Json({{"err", "renaming failed for `" + dir + "/file`: `" + dir + "/folder/inside` already exists"}}));
        EXPECT_EQ(read_file(remote / "file"), "file");
        EXPECT_EQ(read_file(remote / "folder" / "inside"), "x");
        EXPECT_EQ(bridge.call("sftp_rename", {{"id", id}, {"from", dir + "/absent"}, {"to", dir + "/new"}})["err"].get<std::string>().rfind(
                      "renaming failed for `" + dir + "/absent`: No such file", 0),
                  0u);
    }
}

// Against Dropbear's small default window (24 KiB) an upload goes on as each window adjustment
// comes in, never waiting for a timer to serve what the connection already took in: no pause over
// a second between the progress steps of a 64 MiB upload, and the file arrives whole.
TEST(SftpTransfer, AnUploadToASmallWindowServerNeverWaitsForATimer) {
    Dropbear server;
    TempDir remote, local;
    fs::permissions(remote.path(), fs::perms::all);
    Home home;
    BridgeProcess bridge{{}, home.env()};
    const std::string id = open_dropbear_session(bridge, server, 1);

    constexpr std::size_t kSize = 64u << 20;
    write_random(local / "big", kSize, 62);
    const std::string target = (remote / "big").string();
    auto call = bridge.send("sftp_upload", {{"id", id}, {"local", (local / "big").string()}, {"remote", target}, {"transfer", "big"}});
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    while (!bridge.answered(call)) {
        bridge.pump();
        if (!progress_of(bridge, "big").empty()) {
            auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, now - last);
            last = now;
        }
    }
    EXPECT_EQ(bridge.wait_answer(call), Json({{"ok", kSize}}));
    EXPECT_LT(longest, kNoProbeWait) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    EXPECT_EQ(sha256(target), sha256(local / "big"));
}
