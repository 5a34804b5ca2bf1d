// Throughput of the SOCKS5 dynamic forward against OpenSSH's own `ssh -D` in the same run: each
// round sends the same number of bytes through a SOCKS5 CONNECT to a local sink, half-closes, and
// waits for the sink's end of stream; rounds alternate the two (min / median / max MB/s), and the
// figure is the median of the ratios within each round, with their spread.
// Both sshd servers are OpenSSH on loopback with their default ciphers.
//   build/bench/forward_bench [MiB per round, default 64] [rounds, default 5]
#include "bench/figure.h"
#include "tests/support/login_sshd.h"
#include "tests/support/peers.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <thread>

using namespace vrlq;
using namespace vrlq::test;
using Clock = std::chrono::steady_clock;

namespace {

int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Reads every connection to its end, then closes it.
class Sink {
public:
    Sink() {
        fd_ = listen_loopback(port_);
        thread_ = std::thread([this] {
            std::vector<char> buf(1 << 16);
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                while (::read(c, buf.data(), buf.size()) > 0) {
                }
                ::close(c);
            }
        });
    }
    ~Sink() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

void write_all(int fd, const void* data, std::size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) throw std::runtime_error("send failed");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void read_exact(int fd, void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    while (n) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) throw std::runtime_error("the SOCKS server ended the connection");
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

// MB/s of one round through the SOCKS5 server at `socks` to the sink.
double round_through(std::uint16_t socks, std::uint16_t sink, std::size_t bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(socks);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("no SOCKS server");
    const std::uint8_t hello[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(sink >> 8),
                                  static_cast<std::uint8_t>(sink)};
    auto start = Clock::now();
    write_all(fd, hello, sizeof hello);
    std::uint8_t reply[12];
    read_exact(fd, reply, sizeof reply);
    if (reply[3] != 0) throw std::runtime_error("the SOCKS request failed");
    std::vector<char> chunk(1 << 16, 'x');
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) write_all(fd, chunk.data(), chunk.size());
    ::shutdown(fd, SHUT_WR);
    char end;
    while (::read(fd, &end, 1) > 0) {
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return static_cast<double>(bytes) / secs / 1e6;
}

void summary(const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-28s min %7.1f  median %7.1f  max %7.1f MB/s\n", name, v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 64;
    int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    Sink sink;

    SshServer reference_server;
    std::uint16_t reference_port = free_port();
    auto reference = reference_server.start_dynamic_forward(reference_port);

    LoginSshd sshd;
    BridgeProcess bridge;
    std::uint16_t ours_port = free_port();
    open_password_session(bridge, sshd, {{"dynamic_forward_port", ours_port}}, 1);
    if (!wait_for_port("127.0.0.1", ours_port)) return 1;

    std::vector<double> ours, openssh;
    bench::Rounds ratio;
    for (int i = 0; i < rounds; ++i) {
        try {
            double a = round_through(ours_port, sink.port(), mib << 20);
            double b = round_through(reference_port, sink.port(), mib << 20);
            ours.push_back(a);
            openssh.push_back(b);
            ratio.add(a / b);
        } catch (const std::exception& e) {
            ratio.fail(e.what());
        }
    }
    if (!ours.empty()) {
        summary("vorlantique dynamic forward", ours);
        summary("OpenSSH ssh -D", openssh);
    }
    bench::print_figure("SOCKS5 dynamic forward throughput, against ssh -D", ratio, "", ">= 0.95");
    bridge.call("session_close", {{"id", "s1"}});
    return 0;
}
