#include "proto/local.h"

#include "core/engine_environment.h"
#include "core/spawn.h"
#include "core/user_paths.h"

#include "core/async_mutex.h"
#include "proto/descriptor_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace vrlq {

namespace {

namespace fs = std::filesystem;

// Programs that stand in for a shell to refuse a login; a session with one ends at once.
constexpr std::array<std::string_view, 3> kNotInteractive = {"nologin", "false", "true"};
// What one read of the terminal takes, and what the reader gathers into one event at most.
constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kGatherBytes = 65536;
// How long the programs of a closed session get to end after the hang-up, and how often we look.
constexpr std::chrono::milliseconds kHangUpGrace{500};
constexpr std::chrono::milliseconds kHangUpPoll{10};
constexpr std::chrono::milliseconds kHangUpRepeat{100};

std::string error_text(int err) { return std::strerror(err); }

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string basename_of(const std::string& path) { return fs::path(path).filename().string(); }

// A descriptor that is closed unless released.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

void reap(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

// The whole file, or none when it does not exist; throws the system's error otherwise.
std::optional<std::string> read_whole_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw SessionError::connect("could not read " + path + ": " + error_text(errno));
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0) return out;
        else if (errno != EINTR) throw SessionError::connect("could not read " + path + ": " + error_text(errno));
    }
}

// Whether `pid` still runs in the process group `pgrp` and would end on a hang-up: a process
// that ignores SIGHUP (nohup) chose to outlive its terminal and is left alone.
bool hang_up_would_end(pid_t pid, pid_t pgrp) {
    std::string status;
    try {
        status = read_whole_file("/proc/" + std::to_string(pid) + "/status").value_or("");
    } catch (const SessionError&) {
        // gone meanwhile: nothing to end
    }
    std::istringstream in(status);
    bool in_group = false, running = false, ignores = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("State:")) running = line.find('Z') == std::string::npos;
        else if (line.starts_with("NSpgid:")) in_group = std::strtol(line.c_str() + 7, nullptr, 10) == pgrp;
        else if (line.starts_with("SigIgn:")) ignores = (std::strtoull(line.c_str() + 7, nullptr, 16) >> (SIGHUP - 1)) & 1;
    }
    return in_group && running && !ignores;
}

// The processes of the group `pgrp` that a hang-up would still end, read from /proc.
std::vector<pid_t> group_members_left(pid_t pgrp) {
    std::vector<pid_t> out;
    if (pgrp <= 0) return out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end == '\0' && pid > 0 && hang_up_would_end(static_cast<pid_t>(pid), pgrp))
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return out;
}

// The terminal is non-blocking (the reader polls). A write into a program that does not read its
// input waits on the runtime for room or for the close, holding no thread: pastes stuck in one tab
// must not starve the others.
class LocalShellSession final : public SessionBackend {
public:
    LocalShellSession(Runtime& rt, Fd master, Fd stop, Fd room, Fd stopped, pid_t child, EventSender events,
                      std::shared_ptr<ConnectionStateCell> state)
        : rt_(rt), master_(std::move(master)), stop_(std::move(stop)), child_(child), events_(std::move(events)),
          state_(std::move(state)), room_(rt.executor()), stopped_(rt.executor()) {
        room_.assign(room.get());  // throws before taking the descriptor, which `room` then closes
        room.release();
        stopped_.assign(stopped.get());
        stopped.release();
    }

    asio::awaitable<void> write(std::vector<std::uint8_t> data) override {
        if (state_->load() != ConnectionState::Open) throw SessionError::closed();
        auto turn = co_await writer_.lock();  // one write at a time; the waits use shared descriptors
        co_await write_when_room(master_.get(), room_, stopped_, data);
    }

    asio::awaitable<void> resize(std::uint16_t cols, std::uint16_t rows) override {
        std::lock_guard lk(master_lock_);
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = rows;
        if (ioctl(master_.get(), TIOCSWINSZ, &ws) != 0)
            throw SessionError::channel("failed to resize console to " + std::to_string(cols) + "x" +
                                        std::to_string(rows) + ": " + error_text(errno));
        co_return;
    }

    // As a terminal window does when it closes: the shell and the job in the terminal's foreground
    // are hung up (the shell passes the hang-up on to its own jobs), and after a short grace the
    // shell, and a foreground job that is still there and did not choose to ignore the hang-up,
    // are killed. What ignored the hang-up (nohup) or left the shell's jobs (disown, setsid) lives
    // on, as it would after closing any Linux terminal. The shell is reaped.
    asio::awaitable<void> close() override {
        co_await close_backend(*state_, events_, [this](bool) { return hang_up(); });
    }

    ConnectionState state() override { return state_->load(); }

private:
    // Whether or not the shell had ended already: it is reaped here.
    asio::awaitable<void> hang_up() {
        std::uint64_t one = 1;
        (void)!::write(stop_.get(), &one, sizeof one);  // ends a write that waits for room
        if (closing_.exchange(true)) co_return;
        pid_t foreground = tcgetpgrp(master_.get());  // gone once the shell has ended: read it first
        if (foreground == child_) foreground = -1;    // the shell itself is at the prompt
        for (int sig : {SIGHUP, SIGCONT}) {           // a stopped job sees its hang-up only once it runs
            kill(child_, sig);
            if (foreground > 0) killpg(foreground, sig);
        }
        asio::steady_timer timer(rt_.executor());
        bool shell_reaped = false;
        std::vector<pid_t> job_left;
        auto repeat_at = std::chrono::steady_clock::now() + kHangUpRepeat;
        for (auto deadline = std::chrono::steady_clock::now() + kHangUpGrace;;) {
            if (!shell_reaped) shell_reaped = waitpid(child_, nullptr, WNOHANG) == child_;
            job_left = group_members_left(foreground);
            auto now = std::chrono::steady_clock::now();
            if ((shell_reaped && job_left.empty()) || now >= deadline) break;
            // bash can take a hang-up at a moment it drops it (it then sits at its prompt with its
            // jobs): repeat it, which a shell already ending ignores.
            if (!shell_reaped && now >= repeat_at) {
                kill(child_, SIGHUP);
                repeat_at = now + kHangUpRepeat;
            }
            timer.expires_after(kHangUpPoll);
            co_await timer.async_wait(asio::use_awaitable);
        }
        for (pid_t p : job_left) kill(p, SIGKILL);
        if (!shell_reaped) {
            kill(child_, SIGKILL);
            auto job = [pid = child_] {
                reap(pid);
                return 0;
            };
            co_await on_pool(rt_.blocking_pool(), std::move(job));
        }
    }

    Runtime& rt_;
    Fd master_;
    Fd stop_;  // eventfd, readable once the session is closed
    pid_t child_;
    EventSender events_;
    std::shared_ptr<ConnectionStateCell> state_;
    asio::posix::stream_descriptor room_;     // the terminal, watched for room to write
    asio::posix::stream_descriptor stopped_;  // the stop eventfd, readable once closed
    AsyncMutex writer_;
    std::mutex master_lock_;
    std::atomic<bool> closing_{false};
};

// Reads the terminal until the shell ends. What one wake-up finds is gathered (up to
// kGatherBytes) into one event: a terminal hands out a few KiB per read, and one event per read
// would cost the pump a wake-up each. Nothing waits for more: an echo goes out as soon as the
// terminal runs dry. The thread serves this session alone, so it may wait for room in the queue.
void read_shell_output(Fd fd, EventSender events, std::shared_ptr<ConnectionStateCell> state) {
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
        if (gathered.size() + kReadChunk > kGatherBytes && !flush()) return;
        std::size_t had = gathered.size();
        gathered.resize(had + kReadChunk);
        ssize_t n = ::read(fd.get(), gathered.data() + had, kReadChunk);
        gathered.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (!flush()) return;
            pollfd p{fd.get(), POLLIN, 0};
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
    fd.reset();
    end_session_blocking(*state, events, {reason, std::nullopt, clean});
}


std::optional<std::string> login_shell(bool strict) {
    int err = 0;
    auto account = password_entry(&err);
    if (err != 0 && strict) throw SessionError::connect("could not read the user's account: " + error_text(err));
    if (account && account->shell.starts_with('/')) return account->shell;
    return std::nullopt;
}

std::shared_ptr<SessionBackend> open_blocking(Runtime& rt, const LaunchSpec& spec, EventSender events) {
    std::optional<LocalShell> shell;
    for (auto& s : detect_local_shells(login_shell(true), "/etc/shells", true))
        if (s.id == spec.host) {
            shell = s;
            break;
        }
    if (!shell) throw SessionError::connect("no local shell called `" + spec.host + "`");
    events.send(event::Connecting{});  // the pump has not started: the queue takes it at once

    std::vector<std::string> args{shell->id};
    args.insert(args.end(), shell->arguments.begin(), shell->arguments.end());
    std::vector<std::string> env;
    for (auto& e : user_environment())
        if (!e.starts_with("TERM=")) env.push_back(std::move(e));
    env.emplace_back("TERM=xterm-256color");
    // Where the shell starts: the home folder, or the root where that cannot be entered.
    auto home = home_dir();
    std::error_code ec;
    std::string dir = home && fs::is_directory(*home, ec) && access(home->c_str(), X_OK) == 0 ? home->string() : "/";

    // The terminal is close-on-exec from its creation, so no program that another thread starts
    // meanwhile inherits it.
    auto console_error = [](int e) { return SessionError::connect("could not open a console: " + error_text(e)); };
    Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (master.get() < 0) throw console_error(errno);
    char slave_path[PATH_MAX];
    if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
        ptsname_r(master.get(), slave_path, sizeof slave_path) != 0)
        throw console_error(errno);
    winsize ws{};
    ws.ws_col = spec.cols;
    ws.ws_row = spec.rows;
    if (ioctl(master.get(), TIOCSWINSZ, &ws) != 0) throw console_error(errno);

    // The shell leads a new session with the terminal as its controlling one.
    SpawnPlan plan;
    plan.program = shell->program;
    plan.argv = std::move(args);
    plan.environment = std::move(env);
    plan.dir = dir;
    plan.terminal = slave_path;
    int spawn_error = 0;
    pid_t pid = spawn_program(plan, spawn_error);
    if (pid < 0) throw SessionError::connect("could not start " + shell->program + ": " + error_text(spawn_error));
    // From here every failure ends and reaps the shell before it throws.
    struct ChildGuard {
        pid_t pid;
        ~ChildGuard() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                reap(pid);
            }
        }
    } child{pid};

    auto dup_of = [](const Fd& fd) {
        Fd copy(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (copy.get() < 0) throw SessionError::connect(error_text(errno));
        return copy;
    };
    Fd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0) throw SessionError::connect(error_text(errno));
    Fd reader_fd = dup_of(master), room = dup_of(master), stopped = dup_of(stop);

    auto state = std::make_shared<ConnectionStateCell>();
    std::shared_ptr<LocalShellSession> session;
    try {
        session = std::make_shared<LocalShellSession>(rt, std::move(master), std::move(stop), std::move(room),
                                                      std::move(stopped), pid, events, state);
    } catch (const std::system_error& e) {
        throw SessionError::connect(e.code().message());
    }
    state->advance(ConnectionState::Open);
    events.send(event::Opened{spec.cols, spec.rows});  // before the reader's first output
    try {
        std::thread(read_shell_output, std::move(reader_fd), events, state).detach();
    } catch (const std::system_error& e) {
        throw SessionError::connect(std::string("could not start the reader: ") + e.code().message());
    }
    child.pid = 0;  // the session owns the shell now
    return session;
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

std::vector<LocalShell> detect_local_shells(const std::optional<std::string>& login, const std::string& shells_file,
                                            bool strict) {
    std::vector<LocalShell> out;
    std::set<std::string> seen;
    auto add = [&](const std::string& program, std::string label = {}) {
        std::string id = basename_of(program);
        if (id.empty() || !is_executable_file(program) || !seen.insert(id).second) return;
        for (auto refused : kNotInteractive)
            if (id == refused) return;
        out.push_back({id, label.empty() ? id : label, program, {}});
    };
    if (login) add(*login);
    std::optional<std::string> listed;
    try {
        listed = read_whole_file(shells_file);
    } catch (const SessionError&) {
        if (strict) throw;
    }
    std::istringstream lines(listed.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        auto last = line.find_last_not_of(" \t\r");
        add(line.substr(first, last - first + 1));
    }
    if (auto pwsh = find_on_path("pwsh")) add(*pwsh, "PowerShell 7");
    return out;
}

std::vector<LocalShell> detect_local_shells() { return detect_local_shells(login_shell(false), "/etc/shells", false); }

asio::awaitable<std::shared_ptr<SessionBackend>> open_local_session(TransportOpen& open) {
    // Opening starts a program and reads files: it runs on the blocking pool, off the runtime's workers.
    auto job = [&rt = open.runtime, &launch = open.launch, events = open.events] {
        return open_blocking(rt, launch, events);
    };
    co_return co_await on_pool(open.runtime.blocking_pool(), std::move(job));
}

}  // namespace vrlq
