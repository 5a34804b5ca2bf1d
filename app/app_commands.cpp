// The commands of the application itself: the elevation test, restarting with administrative
// rights (through pkexec) and drawing the user's attention to the window.
#include "app/app_commands.h"

#include "core/runtime.h"
#include "core/spawn.h"
#include "core/text.h"
#include "core/user_paths.h"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vrlq {

bool is_process_elevated() { return geteuid() == 0; }

namespace {

// The value of PKEXEC_UID: the user who asked pkexec for this copy; none when absent or malformed.
std::optional<uid_t> pkexec_uid() {
    const char* text = std::getenv("PKEXEC_UID");
    if (!text || !*text) return std::nullopt;
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), uid);
    if (ec != std::errc() || *end) return std::nullopt;
    return uid;
}

// What the copy started as root needs of this environment: the display, and the X cookie. Without
// XAUTHORITY an X client reads ~/.Xauthority, which for root is root's own file, not the user's.
std::vector<std::string> display_environment() {
    std::vector<std::string> vars;
    for (const char* var : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
        if (const char* v = std::getenv(var)) vars.push_back(std::string(var) + "=" + v);
    if (std::getenv("DISPLAY") && !std::getenv("XAUTHORITY")) {
        if (auto home = home_dir(); home && std::filesystem::exists(*home / ".Xauthority"))
            vars.push_back("XAUTHORITY=" + (*home / ".Xauthority").string());
    }
    return vars;
}

}  // namespace

void notify_restart_requester() {
    const char* fifo = std::getenv(kRestartNotifyVar);
    auto requester = pkexec_uid();
    // Running as root, on a path chosen in a folder of the user's: refuse a symlink and write only
    // to a FIFO of the user who asked, so that no other file can be made to receive the byte.
    // The path is first opened without access rights, so that nothing else is even opened.
    int handle = fifo && requester ? open(fifo, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    struct stat st {};
    if (handle >= 0 && fstat(handle, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == *requester) {
        std::string same_file = "/proc/self/fd/" + std::to_string(handle);
        int fd = open(same_file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            (void)!write(fd, "1", 1);
            close(fd);
        }
    }
    if (handle >= 0) close(handle);
    unsetenv(kRestartNotifyVar);
}

bool spawn_elevated_copy(const std::string& exe, const char* pkexec) {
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

    // pkexec clears the environment: env hands the display over. env takes every argument holding
    // "=" for a variable, so the executable, whose path may hold one, is started through sh.
    // Without --keep-cwd pkexec would start the copy in root's home instead of the folder below.
    std::vector<std::string> argv_s = {pkexec, "--keep-cwd", "--disable-internal-agent", "/usr/bin/env"};
    for (auto& var : display_environment()) argv_s.push_back(std::move(var));
    argv_s.push_back(std::string(kRestartNotifyVar) + "=" + fifo);
    for (const char* a : {"/bin/sh", "-c", "exec \"$0\""}) argv_s.push_back(a);
    argv_s.push_back(exe);
    // pkexec by its full path, never searched in PATH. Only 0, 1 and 2 go along: descriptors the web
    // engine and GLib opened without close-on-exec stay here.
    SpawnPlan plan;
    plan.program = pkexec;
    plan.argv = std::move(argv_s);
    plan.dir = dir.string();
    int spawn_error = 0;
    pid_t pid = spawn_program(plan, spawn_error);
    if (pid < 0) {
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
    if (!is_valid_utf8(exe_s)) throw Error("the executable path is not valid UTF-8");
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
