#pragma once
// OpenSSH's sshd on a free loopback port for SSH session tests: a host key of its own, a test user
// that logs in with a password, and extra configuration lines a test may add. Started as root with
// its own configuration; stopped by its own process id.
#include "tests/support/bridge_process.h"
#include "tests/support/files_and_commands.h"
#include "tests/support/peers.h"
#include "tests/support/session_calls.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <map>
#include <filesystem>

namespace vrlq::test {

inline constexpr const char* kUser = "vrlqtest";
inline constexpr const char* kPassword = "Loopback-pass-16";
// Held while test users are made (the page's end-to-end tests take it too).
inline constexpr const char* kUsersLock = "/tmp/vrlq-test-users.lock";

// sshd's privilege-separation user and folder, and `user` logging in with `password`. Tests run in
// parallel, and useradd and chpasswd give up at once while another holds the password file's
// lock, so every test takes one lock of ours around them.
inline void make_login_user(const std::string& user, const std::string& password) {
    std::string script = "id sshd >/dev/null 2>&1 || useradd -r -M -d /run/sshd -s /usr/sbin/nologin sshd; "
                         "mkdir -p /run/sshd && chmod 755 /run/sshd; "
                         "id " + user + " >/dev/null 2>&1 || useradd -m -s /bin/sh " + user + "; "
                         "echo '" + user + ":" + password + "' | chpasswd";
    (void)!system(("flock " + std::string(kUsersLock) + " sh -c \"" + script + "\"").c_str());
}

// An exclusive lock on the file at `path`, held while this lives: for fixtures outside the test's
// own folders (a user's home) that test runs from other build trees would change underneath it.
class HeldLock {
public:
    explicit HeldLock(const char* path) : fd_(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) (void)!::flock(fd_, LOCK_EX);
    }
    ~HeldLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

// Login by password alone, the configuration's usual authentication lines.
inline constexpr const char* kPasswordLogin = "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n";
// The sftp subsystem, for a server that file transfers run against.
inline constexpr const char* kSftpSubsystem = "Subsystem sftp /usr/lib/openssh/sftp-server\n";
// The Green End SFTP server (gesftpserver) as the sftp subsystem: a second implementation.
inline constexpr const char* kGreenEndSftpSubsystem = "Subsystem sftp /usr/libexec/gesftpserver\n";

// OpenSSH's sshd on a free loopback port, with a host key of its own and a user with a password.
class LoginSshd {
public:
    // `auth` replaces the password-only login lines of the configuration; `extra` lines come
    // before the log level (sshd keeps the first value of a keyword, so "LogLevel DEBUG1\n" there
    // wins). The server's log goes to `log()`.
    explicit LoginSshd(const std::string& key_type = "ed25519", const std::string& auth = kPasswordLogin,
                       const std::string& extra = "") {
        make_login_user(kUser, kPassword);
        key = dir / ("host_" + key_type);
        (void)!system(("ssh-keygen -q -t " + key_type + " -N '' -f " + key.string()).c_str());
        port = free_port();
        std::ofstream(dir / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << key.string()
                                           << "\nPidFile none\n" << auth << "PubkeyAuthentication no\n"
                                              "AcceptEnv LANG\nStrictModes no\n" << extra << "LogLevel "
                                           << (getenv("VRLQ_SSHD_LOG") ? getenv("VRLQ_SSHD_LOG") : "ERROR") << "\n";
        pid = fork();
        if (pid == 0) {
            execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-E", log().c_str(), "-f", (dir / "sshd_config").c_str(), nullptr);
            _exit(127);
        }
        wait_for_port("127.0.0.1", port);
    }
    ~LoginSshd() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    LoginSshd(const LoginSshd&) = delete;
    LoginSshd& operator=(const LoginSshd&) = delete;
    // "SHA256:…" as OpenSSH prints it.
    std::string fingerprint() const {
        std::istringstream out(run("ssh-keygen -lf " + key.string() + ".pub").out);
        std::string bits, fp;
        out >> bits >> fp;
        return fp;
    }
    std::string key_line() const { return read_file(key.string() + ".pub"); }
    std::filesystem::path log() const { return dir / "sshd.log"; }

    TempDir dir;
    std::filesystem::path key;
    std::uint16_t port = 0;
    pid_t pid = -1;
};

inline Json spec_for(const LoginSshd& d) {
    return {{"host", "127.0.0.1"}, {"port", d.port}, {"username", kUser}, {"cols", 80}, {"rows", 24}};
}
inline Json answer(const Json& nonce, Json response) {
    return Json{{"nonce", nonce}, {"response", std::move(response)}};
}
inline Json password_answer(const std::string& pw) { return {{"kind", "text"}, {"value", pw}, {"remember", false}}; }

// A temporary HOME for the bridge host (its known_hosts and settings).
struct Home {
    TempDir dir;
    std::map<std::string, std::string> env() const { return {{"HOME", dir.path().string()}}; }
    std::filesystem::path known_hosts() const { return dir / ".ssh/known_hosts"; }
    // Adds a known_hosts line that names the server on 127.0.0.1:`port` with `sshd`'s key.
    void trust(std::uint16_t port, const LoginSshd& sshd) const {
        std::filesystem::create_directories(dir / ".ssh");
        std::string line = sshd.key_line();
        std::ofstream(known_hosts(), std::ios::app)
            << "[127.0.0.1]:" << port << " " << line.substr(0, line.find(' ', line.find(' ') + 1)) << "\n";
    }
};

// Opens a session with `spec`, answering each question with `respond(prompt payload)` until the
// open is answered; that answer.
template <class Respond>
Json open_responding(BridgeProcess& bridge, const Json& spec, int channel, Respond respond) {
    auto id = bridge.send("session_open", open_args(spec, channel));
    while (!bridge.answered(id)) {
        std::vector<Json> prompts;
        std::erase_if(bridge.events(), [&](const Json& e) {
            if (e["event"] != "prompt") return false;
            prompts.push_back(e["payload"]);
            return true;
        });
        for (auto& p : prompts) bridge.call("prompt_respond", answer(p["nonce"], respond(p)));
        if (prompts.empty() && !bridge.answered(id)) bridge.pump();
    }
    return bridge.wait_answer(id);
}

// Opens a session with `spec`, answering its host-key questions (accepted, not stored) and its
// password questions with `password` until the open is answered; that answer.
inline Json open_answering(BridgeProcess& bridge, const Json& spec, int channel, const std::string& password) {
    return open_responding(bridge, spec, channel, [&](const Json& p) {
        return p["kind"] == "host_key" ? Json{{"kind", "accept_host_key"}, {"store", false}} : password_answer(password);
    });
}

// A saved host `hostname`:`port` of this protocol with these settings (its host key taken
// unverified), opened on `channel` for the test user; the password is answered when asked. The
// open's answer, or with `wait` false the call's id at once.
inline Json open_saved(BridgeProcess& bridge, const std::string& protocol, const std::string& hostname, std::uint16_t port,
                std::map<std::string, Json> settings, int channel, bool wait = true) {
    Json added = bridge.call("host_add", {{"draft", {{"label", "h"}, {"hostname", hostname}, {"port", port},
                                                     {"protocol", protocol}, {"username", kUser}}}});
    EXPECT_TRUE(added.contains("ok")) << added.dump();
    settings["strict_host_key_checking"] = false;
    Json scope = {{"kind", "host"}, {"id", added["ok"]}};
    for (const auto& [key, value] : settings)
        EXPECT_EQ(bridge.call("settings_write", {{"scope", scope}, {"key", key}, {"value", value}}), Json({{"ok", nullptr}}))
            << key;
    Json spec = {{"hostId", added["ok"]}, {"host", "x"}, {"port", 1}, {"username", "u"}, {"cols", 80}, {"rows", 24}};
    if (!wait) return bridge.send("session_open", open_args(spec, channel));
    return open_answering(bridge, spec, channel, kPassword);
}

// A saved host for this sshd with these settings, opened as session `s<channel>`; the host key is
// taken unverified so no question comes.
inline void open_password_session(BridgeProcess& bridge, const LoginSshd& sshd,
                                  const std::map<std::string, Json>& settings, int channel) {
    Json added = bridge.call("host_add", {{"draft", {{"label", "fwd"}, {"hostname", "127.0.0.1"}, {"port", sshd.port},
                                                     {"protocol", "ssh"}, {"username", kUser}}}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    Json scope = {{"kind", "host"}, {"id", added["ok"]}};
    auto all = settings;
    all["strict_host_key_checking"] = false;
    for (const auto& [key, value] : all)
        ASSERT_EQ(bridge.call("settings_write", {{"scope", scope}, {"key", key}, {"value", value}}), Json({{"ok", nullptr}}))
            << key;
    auto id = bridge.send("session_open", open_args({{"hostId", added["ok"]}, {"host", "x"}, {"port", 1},
                                                     {"username", "u"}, {"cols", 80}, {"rows", 24}}, channel));
    Json pw = bridge.wait_event("prompt", [](const Json& p) { return p["kind"] == "password"; });
    bridge.call("prompt_respond", {{"nonce", pw["nonce"]},
                                   {"response", {{"kind", "text"}, {"value", kPassword}, {"remember", false}}}});
    ASSERT_EQ(bridge.wait_answer(id), Json({{"ok", "s" + std::to_string(channel)}}));
}

}  // namespace vrlq::test
