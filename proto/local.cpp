#include "proto/local.h"

#include "core/user_paths.h"

#include "core/async_mutex.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

extern char** environ;

namespace vrlq {

namespace {

namespace fs = std::filesystem;

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string basename_of(const std::string& path) { return fs::path(path).filename().string(); }

std::string home_for_child() {
    auto home = home_dir();
    return home ? home->string() : "/";
}

std::string error_text(int err) { return std::strerror(err); }

// A shell's own process group leader is the shell; the child also gets default signal
// dispositions and no descriptors beyond the terminal.
[[noreturn]] void exec_child(const std::string& program, char* const argv[], char* const envp[], const std::string& dir,
                             int err_fd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    if (chdir(dir.c_str()) != 0) (void)!chdir("/");
    if (err_fd > 3) close_range(3, err_fd - 1, 0);
    close_range(err_fd + 1, ~0U, 0);
    execve(program.c_str(), argv, envp);
    int e = errno;
    (void)!write(err_fd, &e, sizeof e);
    _exit(127);
}

// The terminal is non-blocking (the reader polls). A write into a program that does not read its
// input waits on the runtime for room or for the close, holding no thread: pastes stuck in one tab
// must not starve the others.
class LocalShellSession final : public SessionBackend {
public:
    LocalShellSession(Runtime& rt, int master, int stop, pid_t child, EventSender events)
        : rt_(rt), master_(master), stop_(stop), child_(child), events_(std::move(events)),
          room_(rt.executor(), fcntl(master, F_DUPFD_CLOEXEC, 0)),
          stopped_(rt.executor(), fcntl(stop, F_DUPFD_CLOEXEC, 0)) {}
    ~LocalShellSession() override {
        ::close(master_);
        ::close(stop_);
    }

    std::shared_ptr<std::atomic<std::uint8_t>> state_cell = std::make_shared<std::atomic<std::uint8_t>>(kStateOpen);
    std::shared_ptr<std::atomic<bool>> close_reported = std::make_shared<std::atomic<bool>>(false);

    asio::awaitable<void> write(std::vector<std::uint8_t> data) override {
        using namespace asio::experimental::awaitable_operators;
        using Wait = asio::posix::descriptor_base::wait_type;
        if (state_cell->load() != kStateOpen) throw SessionError::closed();
        auto turn = co_await writer_.lock();  // one write at a time; the waits below use shared descriptors
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(master_, data.data() + done, data.size() - done);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) throw SessionError::channel(error_text(errno));
            // No room: the next write tells a hung-up terminal (EIO) from room that came.
            std::variant<std::monostate, std::monostate> woke;
            try {
                woke = co_await (room_.async_wait(Wait::wait_write, asio::use_awaitable) ||
                                 stopped_.async_wait(Wait::wait_read, asio::use_awaitable));
            } catch (const std::system_error& e) {
                throw SessionError::channel(e.code().message());
            }
            if (woke.index() == 1) throw SessionError::closed();
        }
    }

    asio::awaitable<void> resize(std::uint16_t cols, std::uint16_t rows) override {
        std::lock_guard lk(master_lock_);
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = rows;
        if (ioctl(master_, TIOCSWINSZ, &ws) != 0)
            throw SessionError::channel("failed to resize console to " + std::to_string(cols) + "x" +
                                        std::to_string(rows) + ": " + error_text(errno));
        co_return;
    }

    asio::awaitable<void> close() override {
        state_cell->store(kStateEnded);
        std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);  // ends a write that waits for room
        // Sending the end may wait for room in the queue, and reaping waits for the shell to go:
        // both run on the blocking pool so no runtime worker stalls.
        auto job = [this] {
            int e = 0;
            {
                std::lock_guard lk(child_lock_);
                if (!reaped_) {
                    if (kill(child_, SIGKILL) != 0 && errno != ESRCH) e = errno;
                    while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {}
                    reaped_ = true;
                }
            }
            if (!close_reported->exchange(true)) events_.send(event::Closed{"closed", std::nullopt, true});
            return e;
        };
        int err = co_await on_pool(rt_.blocking_pool(), std::move(job));
        if (err) throw SessionError::channel(error_text(err));
    }

    std::uint8_t state() override { return state_cell->load(); }

private:
    Runtime& rt_;
    int master_;
    int stop_;  // eventfd, readable once the session is closed
    pid_t child_;
    EventSender events_;
    asio::posix::stream_descriptor room_;     // the terminal, watched for room to write
    asio::posix::stream_descriptor stopped_;  // the stop eventfd, readable once closed
    AsyncMutex writer_;
    std::mutex master_lock_, child_lock_;
    bool reaped_ = false;
};

// Reads the terminal until the shell ends. What one wake-up finds is gathered (up to 64 KiB) into
// one event: a terminal hands out a few KiB per read, and one event per read would cost the pump a
// wake-up each. Nothing waits for more: an echo goes out as soon as the terminal runs dry.
void read_shell_output(int fd, EventSender events, std::shared_ptr<std::atomic<std::uint8_t>> state,
                       std::shared_ptr<std::atomic<bool>> close_reported) {
    constexpr std::size_t kReadChunk = 16384, kGather = 65536;
    std::vector<std::uint8_t> gathered;
    auto flush = [&] {
        if (gathered.empty()) return true;
        bool delivered = events.send(event::Output{std::move(gathered)});
        gathered = {};
        return delivered;
    };
    std::string reason;
    bool clean = false;
    for (;;) {
        if (gathered.size() + kReadChunk > kGather && !flush()) {
            ::close(fd);
            return;
        }
        std::size_t had = gathered.size();
        gathered.resize(had + kReadChunk);
        ssize_t n = ::read(fd, gathered.data() + had, kReadChunk);
        gathered.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (!flush()) {
                ::close(fd);
                return;
            }
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);  // the end of the shell shows as POLLHUP, then EIO from read
            continue;
        }
        if (n == 0 || errno == EIO) {
            reason = "the shell exited";  // the last holder of the terminal is gone
            clean = true;
        } else {
            reason = error_text(errno);
        }
        break;
    }
    flush();
    ::close(fd);
    state->store(kStateEnded);
    if (!close_reported->exchange(true)) events.send(event::Closed{reason, std::nullopt, clean});
}

}  // namespace

std::optional<std::string> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string all = path;
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string dir = all.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<LocalShell> detect_local_shells() {
    std::vector<LocalShell> out;
    std::set<std::string> seen;
    auto add = [&](const std::string& program, std::string label = {}) {
        std::string id = basename_of(program);
        if (id.empty() || !is_executable_file(program) || !seen.insert(id).second) return;
        out.push_back({id, label.empty() ? id : label, program, {}});
    };
    if (auto entry = password_entry(); entry && entry->shell.starts_with('/')) add(entry->shell);
    std::ifstream shells("/etc/shells");
    for (std::string line; std::getline(shells, line);) {
        auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        auto last = line.find_last_not_of(" \t\r");
        add(line.substr(first, last - first + 1));
    }
    if (auto pwsh = find_on_path("pwsh")) add(*pwsh, "PowerShell 7");
    return out;
}

std::shared_ptr<SessionBackend> open_local_session(Runtime& rt, const LaunchSpec& spec, EventSender events) {
    std::optional<LocalShell> shell;
    for (auto& s : detect_local_shells())
        if (s.id == spec.host) {
            shell = s;
            break;
        }
    if (!shell) throw SessionError::connect("no local shell called `" + spec.host + "`");
    events.send(event::Connecting{});

    // Everything the child needs is built before fork: after it only async-signal-safe calls run.
    std::vector<std::string> args{shell->id};
    args.insert(args.end(), shell->arguments.begin(), shell->arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TERM=", 5) != 0) env.emplace_back(*e);
    env.emplace_back("TERM=xterm-256color");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string dir = home_for_child();

    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) throw SessionError::connect("could not open a console: " + error_text(errno));
    winsize ws{};
    ws.ws_col = spec.cols;
    ws.ws_row = spec.rows;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
        int e = errno;
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        throw SessionError::connect("could not open a console: " + error_text(e));
    }
    if (pid == 0) exec_child(shell->program, argv.data(), envp.data(), dir, err_pipe[1]);
    ::close(err_pipe[1]);
    int child_errno = 0;
    ssize_t got;
    while ((got = ::read(err_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {}
    ::close(err_pipe[0]);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    auto fail = [&](const std::string& text) {
        ::close(master);
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        throw SessionError::connect(text);
    };
    if (got > 0) fail("could not start " + shell->program + ": " + error_text(child_errno));
    if (fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) fail(error_text(errno));
    int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) fail(error_text(errno));
    int reader_fd = fcntl(master, F_DUPFD_CLOEXEC, 0);
    if (reader_fd < 0) {
        int e = errno;
        ::close(stop);
        fail(error_text(e));
    }

    auto session = std::make_shared<LocalShellSession>(rt, master, stop, pid, events);
    events.send(event::Opened{spec.cols, spec.rows});
    try {
        std::thread(read_shell_output, reader_fd, events, session->state_cell, session->close_reported).detach();
    } catch (const std::system_error& e) {
        ::close(reader_fd);
        session->state_cell->store(kStateEnded);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw SessionError::connect(std::string("could not start the reader: ") + e.what());
    }
    return session;
}

}  // namespace vrlq
