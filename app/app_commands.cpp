// The commands of the application itself: the elevation test, restarting with administrative
// rights (through pkexec) and drawing the user's attention to the window.
#include "app/app_commands.h"

#include "core/runtime.h"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace vrlq {

bool is_process_elevated() { return geteuid() == 0; }

void notify_restart_requester() {
    const char* fifo = std::getenv(kRestartNotifyVar);
    if (!fifo) return;
    int fd = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        (void)!write(fd, "1", 1);
        close(fd);
    }
    unsetenv(kRestartNotifyVar);
}

namespace {

bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

}  // namespace

bool spawn_elevated_copy(const std::string& exe) {
    auto dir = std::filesystem::path(exe).parent_path();
    char tmpl[] = "/tmp/vrlq-restart-XXXXXX";
    if (!mkdtemp(tmpl)) throw Error(std::strerror(errno));
    std::string fifo = std::string(tmpl) + "/ready";
    struct Cleanup {
        std::string dir, fifo;
        ~Cleanup() { unlink(fifo.c_str()); rmdir(dir.c_str()); }
    } cleanup{tmpl, fifo};
    if (mkfifo(fifo.c_str(), 0600) != 0) throw Error(std::strerror(errno));
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (rd < 0) throw Error(std::strerror(errno));

    // pkexec clears the environment: hand the display over explicitly. Without --keep-cwd it would
    // start the copy in root's home instead of the folder chosen below.
    std::vector<std::string> argv_s = {"pkexec", "--keep-cwd", "--disable-internal-agent", "env"};
    for (const char* var : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
        if (const char* v = std::getenv(var)) argv_s.push_back(std::string(var) + "=" + v);
    argv_s.push_back(std::string(kRestartNotifyVar) + "=" + fifo);
    argv_s.push_back(exe);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "pkexec", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        close(rd);
        throw Error("could not restart as Administrator (code 127)");
    }
    for (;;) {
        pollfd p{rd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
            close(rd);
            return true;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            close(rd);
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (code == 126) throw Error("the Administrator prompt was declined");
            throw Error("could not restart as Administrator (code " + std::to_string(code) + ")");
        }
    }
}

namespace {

Json is_elevated(Args&) { return is_process_elevated(); }

Json flash_taskbar(Args& a) {
    if (auto err = a.app().host().flash_window()) throw Error(*err);
    return nullptr;
}

asio::awaitable<Json> restart_elevated(Args& a) {
    App& app = a.app();
    if (is_process_elevated()) throw Error("already running as Administrator");
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error(ec.message());
    std::string exe_s = exe.string();
    if (!valid_utf8(exe_s)) throw Error("the executable path is not valid UTF-8");
    auto spawn = [exe_s] { return spawn_elevated_copy(exe_s); };
    co_await run_blocking(app.runtime(), std::move(spawn));
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(400));
    co_await pause.async_wait(asio::use_awaitable);
    app.host().request_exit(0);
    co_return nullptr;
}

}  // namespace

void register_app_commands(CommandTable& t) {
    t.add_async("restart_elevated", restart_elevated);
    t.add_sync("is_elevated", is_elevated);
    t.add_sync("flash_taskbar", flash_taskbar);
}

}  // namespace vrlq
