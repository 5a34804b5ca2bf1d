#pragma once
// OpenSSH's sshd on a free loopback port for one test, with a host key of its own and a user that
// logs in with a password; and the calls that open a session on it through the bridge host.
#include "core/json.h"
#include "tests/support/bridge_process.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace vrlq::test {

inline constexpr const char* kUser = "vrlqtest";
inline constexpr const char* kPassword = "Loopback-pass-16";

// A shell command's standard output.
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    pclose(p);
    return out;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

inline bool accepts(std::uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

class PasswordSshd {
public:
    // `auth` replaces the password-only login lines of the configuration; `extra` lines come
    // before the log level (sshd keeps the first value of a keyword).
    explicit PasswordSshd(const std::string& key_type = "ed25519",
                          const std::string& auth = "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n",
                          const std::string& extra = "") {
        // sshd needs its privilege-separation user and folder; the test user logs in with a password.
        (void)!system("id sshd >/dev/null 2>&1 || useradd -r -M -d /run/sshd -s /usr/sbin/nologin sshd");
        (void)!system("mkdir -p /run/sshd && chmod 755 /run/sshd");
        (void)!system((std::string("id ") + kUser + " >/dev/null 2>&1 || useradd -m -s /bin/sh " + kUser).c_str());
        (void)!system((std::string("echo '") + kUser + ":" + kPassword + "' | chpasswd").c_str());
        key = dir / ("host_" + key_type);
        (void)!system(("ssh-keygen -q -t " + key_type + " -N '' -f " + key.string()).c_str());
        port = free_port();
        std::ofstream(dir / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << key.string()
                                           << "\nPidFile none\n" << auth << "PubkeyAuthentication no\n"
                                              "AcceptEnv LANG\nStrictModes no\n" << extra << "LogLevel "
                                           << (getenv("VRLQ_SSHD_LOG") ? getenv("VRLQ_SSHD_LOG") : "ERROR") << "\n";
        pid = fork();
        if (pid == 0) {
            int log = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 2);
            execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").c_str(), nullptr);
            _exit(127);
        }
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20); !accepts(port);) {
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~PasswordSshd() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    PasswordSshd(const PasswordSshd&) = delete;
    // "SHA256:…" as OpenSSH prints it.
    std::string fingerprint() const {
        std::istringstream out(run("ssh-keygen -lf " + key.string() + ".pub"));
        std::string bits, fp;
        out >> bits >> fp;
        return fp;
    }
    std::string key_line() const { return read_file(key.string() + ".pub"); }
    std::filesystem::path log_path() const { return dir / "sshd.log"; }

    TempDir dir;
    std::filesystem::path key;
    std::uint16_t port = 0;
    pid_t pid = -1;
};

inline Json open_args(Json spec, int channel) {
    return Json{{"spec", std::move(spec)}, {"channel", "__CHANNEL__:" + std::to_string(channel)}};
}
inline Json spec_for(const PasswordSshd& d) {
    return {{"host", "127.0.0.1"}, {"port", d.port}, {"username", kUser}, {"cols", 80}, {"rows", 24}};
}
inline Json answer(const Json& nonce, Json response) {
    return Json{{"nonce", nonce}, {"response", std::move(response)}};
}
inline Json password_answer(const std::string& pw) { return {{"kind", "text"}, {"value", pw}, {"remember", false}}; }

// Reads the channel until `needle` has arrived; returns all it holds.
inline std::string wait_for_text(BridgeProcess& bridge, std::uint32_t channel, const std::string& needle) {
    for (;;) {
        const std::string& got = bridge.channel(channel);
        if (got.find(needle) != std::string::npos) return got;
        bridge.wait_channel_bytes(channel, got.size() + 1);
    }
}

// A temporary HOME for the bridge host (its known_hosts and settings).
struct Home {
    TempDir dir;
    std::map<std::string, std::string> env() const { return {{"HOME", dir.path().string()}}; }
    std::filesystem::path known_hosts() const { return dir / ".ssh/known_hosts"; }
};

}  // namespace vrlq::test
