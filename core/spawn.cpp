#include "core/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace vrlq {

namespace {

rlimit started_with{};
bool raised = false;

// What the child is handed: everything made beforehand, since it may not allocate.
struct ChildStart {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* dir;       // null: ours
    const char* terminal;  // null: none
    int output;
    int error = 0;  // set by the child when the program could not run
};

// The kernel's own signal action, filled with zeros: SIG_DFL, no flags, nothing masked.
struct DefaultAction {
    unsigned long words[4] = {};
};
constexpr unsigned long kSignalSetBytes = 8;

// The child's functions are left out of the address sanitizer's checks: they run on a stack the
// sanitizer does not know, with the thread state of the parent's thread.
[[noreturn]] __attribute__((no_sanitize_address)) void child_failed(ChildStart* s) {
    s->error = errno;
    _exit(127);
}

// The descriptor `fd` also on `target` (the original goes with the others later), or the child fails.
__attribute__((no_sanitize_address)) void put_on(ChildStart* s, int fd, int target) {
    if (fd < 0) child_failed(s);
    if (fd != target && dup2(fd, target) < 0) child_failed(s);
}

// The child, on a stack of its own, in the parent's memory until execve: system calls only, no
// locks, no allocation. Signal handling goes straight to the kernel, past any wrapper that keeps
// state in that shared memory.
__attribute__((no_sanitize_address)) int start_child(void* arg) {
    auto* s = static_cast<ChildStart*>(arg);
    // Every signal arrived blocked. A handler of ours must not run here, so all go back to their
    // default before any is unblocked.
    for (int sig = 1; sig < NSIG; ++sig) {
        DefaultAction dfl;
        syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kSignalSetBytes);
    }
    if (s->terminal) {
        // A session leader's first terminal becomes its controlling terminal.
        if (setsid() < 0) child_failed(s);
        int tty = open(s->terminal, O_RDWR);
        put_on(s, tty, 0);
        put_on(s, 0, 1);
        put_on(s, 0, 2);
    } else if (s->output >= 0) {
        put_on(s, s->output, 1);
        put_on(s, open("/dev/null", O_RDONLY), 0);
        put_on(s, open("/dev/null", O_WRONLY), 2);
    }
    if (s->dir && chdir(s->dir) != 0) child_failed(s);
    close_range(3, ~0U, 0);
    restore_descriptor_limit();
    unsigned long none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSignalSetBytes);
    execve(s->program, s->argv, s->envp);
    child_failed(s);
}

// The program's path: as given when it names a folder, else the first match in PATH.
std::string program_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = end > at ? dirs.substr(at, end - at) : ".";
        std::string candidate = dir + "/" + program;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return program;  // execve fails with ENOENT
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    started_with = limit;
    limit.rlim_cur = limit.rlim_max;
    raised = setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void restore_descriptor_limit() noexcept {
    if (raised) setrlimit(RLIMIT_NOFILE, &started_with);
}

pid_t spawn_program(const SpawnPlan& plan, int& error) {
    std::string program = program_path(plan.program);
    std::vector<std::string> args = plan.argv;
    std::vector<char*> argv = pointers_to(args);
    std::vector<std::string> env = plan.environment.value_or(std::vector<std::string>{});
    std::vector<char*> envp = pointers_to(env);
    ChildStart start{program.c_str(), argv.data(), plan.environment ? envp.data() : environ,
                     plan.dir.empty() ? nullptr : plan.dir.c_str(), plan.terminal.empty() ? nullptr : plan.terminal.c_str(),
                     plan.output};

    constexpr std::size_t kStack = 64 * 1024;
    void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        error = errno;
        return -1;
    }
    // Blocked until the child has set every handler back to its default. CLONE_VFORK holds this
    // thread until the child has run the program or failed.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    pid_t pid = clone(start_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    int clone_error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    munmap(stack, kStack);
    if (pid < 0) {
        error = clone_error;
        return -1;
    }
    if (start.error != 0) {
        waitpid(pid, nullptr, 0);
        error = start.error;
        return -1;
    }
    error = 0;
    return pid;
}

}  // namespace vrlq
