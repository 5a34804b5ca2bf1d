#pragma once
// A real OpenSSH server on loopback for one test: its own host key and configuration in a folder
// of the test's, a free port, public-key logins for the user running the tests against the
// authorized-keys file given. The login's shells get a home folder of the test's (HOME), so the
// account's own dotfiles never run. Stopped (by its own process id) when the object goes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace vrlq::test {

class Sshd {
public:
    // `extra_config` is appended to the configuration (sshd takes the first value of a keyword).
    Sshd(const std::filesystem::path& dir, const std::filesystem::path& authorized_keys,
         const std::string& extra_config = "") {
        std::filesystem::create_directories(dir);
        std::string host_key = (dir / "host_ed25519").string();
        if (std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + host_key + "'").c_str()) != 0)
            throw std::runtime_error("ssh-keygen could not make a host key");
        // The privilege-separation folder sshd insists on.
        ::mkdir("/run/sshd", 0755);
        std::filesystem::create_directories(dir / "home");
        port_ = free_port();
        std::string config = (dir / "sshd_config").string();
        std::ofstream(config) << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << host_key
                              << "\nAuthorizedKeysFile " << authorized_keys.string()
                              << "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                 "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                                 "PermitRootLogin prohibit-password\n"
                              << extra_config << "\nSetEnv HOME=" << (dir / "home").string() << "\n";
        std::string log = (dir / "sshd.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready when it accepts a connection.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!accepts()) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("sshd did not start; see " + log);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Sshd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Sshd(const Sshd&) = delete;

    int port() const { return port_; }
    // An OpenSSH client command line that logs in with `key` alone, options before the command.
    std::string ssh_command(const std::string& key, const std::string& options = "") const {
        const passwd* pw = ::getpwuid(::geteuid());
        return "ssh -F /dev/null -i '" + key + "' -o IdentitiesOnly=yes -o IdentityAgent=none " +
               "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR " + options + " -p " +
               std::to_string(port_) + " " + std::string(pw ? pw->pw_name : "root") + "@127.0.0.1";
    }

private:
    static int free_port() {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(s);
        return ntohs(a.sin_port);
    }
    bool accepts() const {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }

    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vrlq::test
