#pragma once
// Real network peers for the tests, all on loopback: child processes (servers, proxies), an echo
// server, and a scripted peer that a test drives byte by byte.
#include "tests/support/temp_dir.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vrlq::test {

using Bytes = std::vector<std::uint8_t>;
Bytes bytes_of(const std::string& s);

// A port on 127.0.0.1 that nobody listened on a moment ago.
std::uint16_t free_port();
// Waits until host:port accepts a TCP connection; false after the deadline.
bool wait_for_port(const std::string& host, std::uint16_t port,
                   std::chrono::milliseconds deadline = std::chrono::seconds(20));

// A child process, ended (and reaped) with the object. Its output goes to `log`.
class Child {
public:
    Child(std::vector<std::string> argv, const std::filesystem::path& log,
          std::map<std::string, std::string> env = {});
    ~Child();
    Child(const Child&) = delete;
    pid_t pid() const { return pid_; }
    void kill_now();  // SIGKILL and reap

private:
    pid_t pid_ = -1;
};

// The full path of a program the tests need; throws, naming the install step, when it is missing.
std::string program_path(const std::string& name);

// The processes started by `pid`, and theirs.
std::vector<pid_t> descendants_of(pid_t pid);

// Echoes every byte back on every connection until destroyed.
class EchoServer {
public:
    explicit EchoServer(const std::string& address = "127.0.0.1");
    ~EchoServer();
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    int stop_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// One accepted connection that a test reads and writes exactly, with a deadline on each step.
class ScriptedPeer {
public:
    // A small receive buffer makes a peer that stops reading fill up after little data.
    explicit ScriptedPeer(int receive_buffer = 0);
    ~ScriptedPeer();
    std::uint16_t port() const { return port_; }
    void accept();
    Bytes read_exact(std::size_t n);  // throws when the deadline passes or the stream ends
    void send(const Bytes& b);
    void send(const std::string& s) { send(bytes_of(s)); }
    // Sends `b` as TCP urgent data (MSG_OOB): its last byte is the one a reader takes as urgent.
    void send_urgent(const Bytes& b);
    void end_sending();  // half-close: the client reads the end of the stream
    // Reads until the client closes its sending side; returns what came meanwhile.
    Bytes read_to_end();
    void close();
    void reset();  // drops the connection with a TCP reset, as a peer that crashes or a middlebox does

    std::chrono::milliseconds deadline{std::chrono::seconds(20)};

private:
    int listener_ = -1, conn_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port whose queue of connections is full: a connect to it never completes (the
// kernel drops the attempts), as with a host that drops packets.
class StalledPort {
public:
    StalledPort();
    ~StalledPort();
    StalledPort(const StalledPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1, filler_ = -1;
    std::uint16_t port_ = 0;
};

// Dante's SOCKS server on 127.0.0.1:`port` with a configuration of its own in `dir`: no
// authentication, CONNECT to any address. It speaks SOCKS5 and plain SOCKS4, without the SOCKS4a
// extension (a name is refused).
std::unique_ptr<Child> start_dante(const std::filesystem::path& dir, std::uint16_t port);

// An OpenSSH server on loopback with its own host key, letting in the current user with a key of
// the test's own; and a client for it (`ssh -D` gives a SOCKS4/4a/5 proxy).
class SshServer {
public:
    SshServer();
    std::uint16_t port() const { return port_; }
    // Starts `ssh -N -D 127.0.0.1:<port>` through this server and waits until it listens.
    std::unique_ptr<Child> start_dynamic_forward(std::uint16_t socks_port);
    // Starts `ssh -N -L 127.0.0.1:<local_port>:127.0.0.1:<target_port>` and waits until it listens.
    std::unique_ptr<Child> start_local_forward(std::uint16_t local_port, std::uint16_t target_port);

private:
    std::unique_ptr<Child> start_forward(const std::string& option, const std::string& spec, std::uint16_t listen_port);

    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Child> daemon_;
};

}  // namespace vrlq::test
