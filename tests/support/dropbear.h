#pragma once
// Dropbear's SSH server on a free loopback port, the other server users meet (routers, small
// boxes): host keys of every type it has (Ed25519, ECDSA, RSA) made by its own dropbearkey in a
// folder of the test's, the password user of login_sshd.h, its default 24 KiB receive window
// unless a test asks for another, and a pre-login banner and a limit of login tries when given. Stopped by its own process
// id (with its process group: the per-connection children go with it).
#include "tests/support/files_and_commands.h"
#include "tests/support/login_sshd.h"
#include "tests/support/peers.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrlq::test {

class Dropbear {
public:
    struct Options {
        std::string banner;          // shown before the login when not empty
        std::uint32_t window = 0;    // receive window in bytes; 0 keeps Dropbear's default
        unsigned max_auth_tries = 0;  // failed login tries before it disconnects; 0 keeps its default
    };

    Dropbear() : Dropbear(Options{}) {}
    explicit Dropbear(const Options& options) {
        make_login_user(kUser, kPassword);
        std::vector<std::string> argv = {program_path("dropbear"), "-F", "-E", "-m", "-P", (dir / "pid").string()};
        for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
            auto key = dir / (std::string("host_") + type);
            auto made = run(program_path("dropbearkey") + " -t " + type + " -f " + key.string());
            if (made.status != 0) throw std::runtime_error("dropbearkey failed: " + made.out);
            argv.insert(argv.end(), {"-r", key.string()});
        }
        if (!options.banner.empty()) {
            write_file(dir / "banner", options.banner);
            argv.insert(argv.end(), {"-b", (dir / "banner").string()});
        }
        if (options.window) argv.insert(argv.end(), {"-W", std::to_string(options.window)});
        if (options.max_auth_tries) argv.insert(argv.end(), {"-T", std::to_string(options.max_auth_tries)});
        port = free_port();
        argv.insert(argv.end(), {"-p", "127.0.0.1:" + std::to_string(port)});
        daemon_ = std::make_unique<Child>(argv, log());
        if (!wait_for_port("127.0.0.1", port)) throw std::runtime_error("dropbear did not start; see " + log().string());
    }
    Dropbear(const Dropbear&) = delete;
    Dropbear& operator=(const Dropbear&) = delete;

    // The public key line ("ssh-ed25519 AAAA…") of the host key of `type` ("ed25519", "ecdsa", "rsa").
    std::string key_line(const std::string& type) const {
        std::istringstream out(run(program_path("dropbearkey") + " -y -f " + (dir / ("host_" + type)).string()).out);
        for (std::string line; std::getline(out, line);)
            if (line.starts_with("ssh-") || line.starts_with("ecdsa-")) return line + "\n";
        throw std::runtime_error("dropbearkey printed no public key for " + type);
    }
    std::filesystem::path log() const { return dir / "dropbear.log"; }

    TempDir dir;
    std::uint16_t port = 0;

private:
    std::unique_ptr<Child> daemon_;
};

}  // namespace vrlq::test
