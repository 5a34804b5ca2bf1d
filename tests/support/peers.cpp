/*
 * Provides the far ends that network tests talk to: small TCP peers inside the test process, and
 * real servers run as child processes. The in-process peers bind port 0 through one helper and
 * learn which port the kernel chose. Outside programs are given a port number instead, and their
 * start-up code waits until that port accepts a connection before it returns. Child holds a
 * started program and kills its process group when destroyed, so the lifetime of the owning object
 * is the lifetime of the server. Set-up that fails throws, which ends the test with a reason
 * rather than a later hang.
 */
#include "tests/support/peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vrlq::test {

namespace {

using Clock = std::chrono::steady_clock;

int listen_on(const std::string& address, std::uint16_t port, std::uint16_t& bound, int backlog = SOMAXCONN) {
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        len = sizeof *a;
        family = AF_INET6;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        len = sizeof *a;
        family = AF_INET;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, backlog) != 0)
        throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(errno));
    // Overwrites `ss` with the bound address, the only place the kernel's choice of port can be
    // read.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

// Waits for `events` on fd until the deadline; false when it passed.
bool wait_fd(int fd, short events, Clock::time_point until) {
    for (;;) {
        // Worked out afresh in each round, so an interrupted poll goes on with the time left and
        // not the full wait. Less than a millisecond left rounds down to 0 and counts as passed.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        // Hang-ups and errors are reported by poll unasked and count as ready too; the caller's
        // next read or accept then tells what happened.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// send may take only part of the data, so this repeats until all of it is handed to the kernel,
// and blocks while the peer's window is full. MSG_NOSIGNAL makes a closed connection an EPIPE
// error, thrown here, where SIGPIPE would end the test process.
void write_all(int fd, const void* data, std::size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Captures standard output alone; callers add 2>&1 to the command so that the exception also
// carries the error text.
std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) throw std::runtime_error("cannot run " + cmd);
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (pclose(f) != 0) throw std::runtime_error("failed: " + cmd + "\n" + out);
    return out;
}

}  // namespace

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The listener is closed again before returning, so the number was free at that moment but is not
// reserved.
std::uint16_t free_port() {
    std::uint16_t port = 0;
    int fd = listen_on("127.0.0.1", 0, port);
    ::close(fd);
    return port;
}

// A completed connect is the sign of readiness, so the server sees one short connection that
// carries no data. `host` must be an IPv4 address in digits, since inet_pton does not resolve
// names.
bool wait_for_port(const std::string& host, std::uint16_t port, std::chrono::milliseconds deadline) {
    auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        // A new socket for each try, because the state of a socket after a failed connect is not
        // defined by POSIX.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a condition, with a deadline
    }
    return false;
}

// Reads /proc once into a map from parent to children, then walks it down from `pid`, which is
// itself left out. With 10 the parent of 11 and 11 the parent of 12, asking for 10 gives 11, 12. A
// process whose parent has ended hangs under its new parent and is no longer found.
std::vector<pid_t> descendants_of(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> children;
    if (DIR* d = ::opendir("/proc")) {
        while (auto* e = ::readdir(d)) {
            // Entries that are not processes, such as "self", convert to 0 and are skipped.
            pid_t p = std::atoi(e->d_name);
            if (p <= 0) continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The command name stands in parentheses and may hold spaces and parentheses itself,
            // so the fields are read from after the last one: "12 (a) b) S 10" leaves "S 10". A
            // process that ended meanwhile gives an empty line and is passed over.
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            pid_t parent = 0;
            rest >> state >> parent;
            children[parent].push_back(p);
        }
        ::closedir(d);
    }
    std::vector<pid_t> out, todo{pid};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

// Searches fixed folders instead of PATH, which often lacks the sbin ones for ordinary users. The
// full path is needed because posix_spawn does not search for the program.
std::string program_path(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/usr/local/bin/"}) {
        std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    throw std::runtime_error(name + " is missing: run scripts/install-deps.sh");
}

// The child gets this process's environment with `env` laid over it. Inherited variables that
// `env` names are dropped first, since with two entries of one name it would be open which the
// program reads. `argv` must hold at least the program's path.
Child::Child(std::vector<std::string> argv, const std::filesystem::path& log, std::map<std::string, std::string> env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    // These pointers lead into `envs` and `argv`, so neither may change until posix_spawn has
    // returned.
    std::vector<char*> envp, args;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Actions run in the order added: descriptor 1 must already be the log when it is copied to 2.
    // The log is opened for appending, so children that share one file do not overwrite each
    // other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Its own process group, so that ending it ends what it started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The group attribute keeps its default of 0, which makes the child's group id equal to its
    // process id; kill_now counts on that.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

// The negative id signals the whole group, and waitpid then reaps the child so no zombie stays.
// Setting the id to -1 makes a second call, such as the destructor's, do nothing instead of
// signalling a process that has since been given the same id.
void Child::kill_now() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

Child::~Child() { kill_now(); }

EchoServer::EchoServer(const std::string& address) {
    listener_ = listen_on(address, 0, port_);
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] {
        // One thread serves everything. Slot 0 is the stop signal, slot 1 the listener, and
        // connections start at 2; the code below depends on these positions.
        std::vector<pollfd> fds{{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
        char buf[65536];
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                // The new entry has no events yet, so the loop below passes over it until the next
                // poll.
                if (c >= 0) fds.push_back({c, POLLIN, 0});
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                bool ok = n > 0;
                if (ok) {
                    // An exception that left the thread function would terminate the whole test
                    // program, so a failed write only drops this connection.
                    try {
                        write_all(fds[i].fd, buf, static_cast<std::size_t>(n));
                    } catch (...) {
                        ok = false;
                    }
                }
                if (!ok) {
                    ::close(fds[i].fd);
                    // Erasing moves the next connection into slot `i`; stepping back lets the
                    // loop's increment land on it rather than skip it.
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i--));
                }
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
    });
}

EchoServer::~EchoServer() {
    // An eventfd takes exactly an 8-byte value. The write wakes the endless poll, and the join
    // must come before the descriptors are closed, because the thread still uses them until it
    // ends.
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(listener_);
    ::close(stop_);
}

ScriptedPeer::ScriptedPeer(int receive_buffer) {
    listener_ = listen_on("127.0.0.1", 0, port_);
    // Set on the listener, so that the accepted connection starts with it.
    if (receive_buffer > 0) setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
}

ScriptedPeer::~ScriptedPeer() {
    close();
    ::close(listener_);
}

// The kernel completes handshakes from the listen queue, so a client may connect before this is
// called. It must come before the calls that read or send.
void ScriptedPeer::accept() {
    if (!wait_fd(listener_, POLLIN, Clock::now() + deadline)) throw std::runtime_error("nobody connected");
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) throw std::runtime_error(std::string("accept: ") + std::strerror(errno));
}

// The deadline covers the whole read, not each piece of it. Bytes past `n` stay in the socket for
// the next read.
Bytes ScriptedPeer::read_exact(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    auto until = Clock::now() + deadline;
    while (got < n) {
        if (!wait_fd(conn_, POLLIN, until))
            throw std::runtime_error("expected " + std::to_string(n) + " bytes, got " + std::to_string(got));
        ssize_t r = ::read(conn_, out.data() + got, n - got);
        if (r == 0) throw std::runtime_error("the client closed after " + std::to_string(got) + " bytes");
        if (r < 0 && errno != EINTR) throw std::runtime_error(std::string("read: ") + std::strerror(errno));
        if (r > 0) got += static_cast<std::size_t>(r);
    }
    return out;
}

void ScriptedPeer::send(const Bytes& b) { write_all(conn_, b.data(), b.size()); }

// A reset counts as the end just as an orderly close does, and what arrived before it is returned.
// Arriving data does not extend the deadline.
Bytes ScriptedPeer::read_to_end() {
    Bytes out;
    auto until = Clock::now() + deadline;
    std::uint8_t buf[4096];
    for (;;) {
        if (!wait_fd(conn_, POLLIN, until)) throw std::runtime_error("the client did not close");
        ssize_t r = ::read(conn_, buf, sizeof buf);
        if (r == 0) return out;
        if (r < 0 && errno != EINTR && errno != ECONNRESET) throw std::runtime_error(std::strerror(errno));
        if (r < 0 && errno == ECONNRESET) return out;
        if (r > 0) out.insert(out.end(), buf, buf + r);
    }
}

// Makes a port where a further connection attempt hangs instead of being refused: Linux drops new
// connection requests while the listener's queue is full.
StalledPort::StalledPort() {
    listener_ = listen_on("127.0.0.1", 0, port_, 0);
    // The one connection a queue of length 0 takes, never accepted: it fills the queue.
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("cannot fill the queue: ") + std::strerror(errno));
}

StalledPort::~StalledPort() {
    close(filler_);
    close(listener_);
}

// TCP marks a single byte as urgent, so of three bytes sent here the first two travel as ordinary
// data and the last is the urgent one.
void ScriptedPeer::send_urgent(const Bytes& b) {
    if (::send(conn_, b.data(), b.size(), MSG_OOB | MSG_NOSIGNAL) != static_cast<ssize_t>(b.size()))
        throw std::runtime_error(std::string("urgent send: ") + std::strerror(errno));
}

// Closes one direction only: the client reads end of file but can still send, so read_to_end works
// afterwards.
void ScriptedPeer::end_sending() { ::shutdown(conn_, SHUT_WR); }

// May be called again or with no connection, as the destructor does after a test has closed the
// peer itself.
void ScriptedPeer::close() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
}

void ScriptedPeer::reset() {
    linger abort{1, 0};  // closing with a zero linger sends RST instead of FIN
    // The option has to be on the socket before it is closed, as it decides how that close
    // behaves.
    if (conn_ >= 0) setsockopt(conn_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
}

// Accepts one generated client key and no passwords, with keys, configuration and log in its own
// folder. The forwards log in with that same key. When the constructor returns, the server is
// accepting connections, so a forward can be started at once.
SshServer::SshServer() {
    // sshd starts itself again for its connections and refuses to run unless called by its
    // absolute path.
    std::string sshd = program_path("sshd");
    std::string keygen = program_path("ssh-keygen");
    // The privilege-separation directory and user that sshd insists on.
    mkdir("/run/sshd", 0755);
    // Under the lock the login tests take around useradd (which gives up while another holds it).
    if (!getpwnam("sshd"))
        run_capture("flock /tmp/vrlq-test-users.lock useradd --system --no-create-home --home-dir /run/sshd "
                    "--shell /usr/sbin/nologin sshd 2>&1");
    auto d = dir_.path();
    run_capture(keygen + " -q -t ed25519 -N '' -f " + (d / "host_key").string() + " 2>&1");
    run_capture(keygen + " -q -t ed25519 -N '' -f " + (d / "client_key").string() + " 2>&1");
    std::filesystem::copy_file(d / "client_key.pub", d / "authorized_keys");
    chmod((d / "authorized_keys").c_str(), 0600);
    port_ = free_port();
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before sshd reads it.
    std::ofstream(d / "sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
                                     << "HostKey " << (d / "host_key").string() << "\n"
                                     << "AuthorizedKeysFile " << (d / "authorized_keys").string() << "\n"
                                     << "PidFile none\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                                     << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                     << "AllowTcpForwarding yes\n"
                                     // The login's shells never read the account's own dotfiles.
                                     << "SetEnv HOME=" << (d / "home").string() << "\n";
    std::filesystem::create_directories(d / "home");
    // -D keeps sshd in the foreground, so the id that Child holds is the server's own; -e sends
    // its log to standard error, which Child directs to the file.
    daemon_ = std::make_unique<Child>(std::vector<std::string>{sshd, "-D", "-e", "-f", (d / "sshd_config").string()},
                                      d / "sshd.log");
    if (!wait_for_port("127.0.0.1", port_)) throw std::runtime_error("sshd did not start; see its log");
}

// A SOCKS proxy that asks for no login, takes clients from loopback addresses and allows only
// connect requests. The caller owns the result, and letting go of it stops the proxy.
std::unique_ptr<Child> start_dante(const std::filesystem::path& dir, std::uint16_t port) {
    const auto config = dir / "danted.conf";
    std::ofstream(config) << "logoutput: " << (dir / "danted.log").string() << "\n"
                          << "internal: 127.0.0.1 port = " << port << "\nexternal: 127.0.0.1\n"
                          << "clientmethod: none\nsocksmethod: none\n"
                          << "user.privileged: root\nuser.unprivileged: nobody\n"
                          << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                          << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    auto child = std::make_unique<Child>(std::vector<std::string>{program_path("danted"), "-f", config.string(), "-p",
                                                                  (dir / "danted.pid").string()},
                                         dir / "danted.out");
    if (!wait_for_port("127.0.0.1", port)) throw std::runtime_error("danted did not start; see " + (dir / "danted.log").string());
    return child;
}

// `listen_port` must be the port that `spec` opens, as its accepting a connection is the only sign
// of success. BatchMode makes ssh fail rather than ask a question nobody would answer, and
// ExitOnForwardFailure ends it when it cannot set up the forward. The user's own ssh configuration
// is kept out by -F /dev/null.
std::unique_ptr<Child> SshServer::start_forward(const std::string& option, const std::string& spec, std::uint16_t listen_port) {
    auto d = dir_.path();
    // Logs in as the account that runs the test, or as root when its id has no entry in the user
    // database.
    passwd* pw = getpwuid(geteuid());
    std::string user = pw ? pw->pw_name : "root";
    auto child = std::make_unique<Child>(
        std::vector<std::string>{program_path("ssh"), "-N", "-F", "/dev/null", "-i", (d / "client_key").string(),
                                 "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no", "-o",
                                 "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                                 option, spec, "-p", std::to_string(port_), user + "@127.0.0.1"},
        d / "ssh.log");
    if (!wait_for_port("127.0.0.1", listen_port)) throw std::runtime_error("ssh " + option + " did not start; see its log");
    return child;
}

std::unique_ptr<Child> SshServer::start_dynamic_forward(std::uint16_t socks_port) {
    return start_forward("-D", "127.0.0.1:" + std::to_string(socks_port), socks_port);
}

std::unique_ptr<Child> SshServer::start_local_forward(std::uint16_t local_port, std::uint16_t target_port) {
    return start_forward("-L", "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:" + std::to_string(target_port),
                         local_port);
}

}  // namespace vrlq::test
