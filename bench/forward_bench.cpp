// Throughput of the forwards against OpenSSH's own `ssh -L` and `ssh -D` in the same run, both
// ways: each round moves the same number of bytes through the local forward and through a SOCKS5
// CONNECT, once up (to a local sink that reads to the end; the client half-closes and waits for
// the end of stream) and once down (from a local source that writes them and closes; the client
// reads to the end). Rounds alternate the two (min / median / max MB/s), and each figure is the
// median of the ratios within each round, with their spread.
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

// Serves every connection in a thread of its own: a sink reads it to its end, a source writes
// `bytes` to it; then closes it.
class Peer {
public:
    explicit Peer(std::size_t source_bytes = 0) : bytes_(source_bytes) {
        fd_ = listen_loopback(port_);
        thread_ = std::thread([this] {
            std::vector<char> buf(1 << 16, 'y');
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                if (bytes_ == 0) {
                    while (::read(c, buf.data(), buf.size()) > 0) {
                    }
                } else {
                    for (std::size_t sent = 0; sent < bytes_;) {
                        ssize_t w = ::send(c, buf.data(), std::min(buf.size(), bytes_ - sent), MSG_NOSIGNAL);
                        if (w <= 0) break;
                        sent += static_cast<std::size_t>(w);
                    }
                }
                ::close(c);
            }
        });
    }
    ~Peer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    std::size_t bytes_;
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

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("no forward listens");
    return fd;
}

// MB/s of one round through the listener at `port` (a SOCKS5 server when `socks`) to the peer at
// `target`: up sends `bytes` and waits for the end of stream, down reads to the end.
double round_through(std::uint16_t port, bool socks, std::uint16_t target, bool up, std::size_t bytes) {
    int fd = connect_loopback(port);
    auto start = Clock::now();
    if (socks) {
        const std::uint8_t hello[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(target >> 8),
                                      static_cast<std::uint8_t>(target)};
        write_all(fd, hello, sizeof hello);
        std::uint8_t reply[12];
        read_exact(fd, reply, sizeof reply);
        if (reply[3] != 0) throw std::runtime_error("the SOCKS request failed");
    }
    std::vector<char> chunk(1 << 16, 'x');
    std::size_t moved = 0;
    if (up) {
        for (; moved < bytes; moved += chunk.size()) write_all(fd, chunk.data(), chunk.size());
        ::shutdown(fd, SHUT_WR);
        while (::read(fd, chunk.data(), 1) > 0) {
        }
    } else {
        for (ssize_t r; (r = ::read(fd, chunk.data(), chunk.size())) > 0;) moved += static_cast<std::size_t>(r);
        if (moved != bytes) throw std::runtime_error("the download ended early");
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
    const std::size_t bytes = mib << 20;
    Peer sink, source(bytes);

    SshServer reference_server;
    std::uint16_t reference_socks = free_port(), reference_up = free_port(), reference_down = free_port();
    auto reference_d = reference_server.start_dynamic_forward(reference_socks);
    auto reference_l_up = reference_server.start_local_forward(reference_up, sink.port());
    auto reference_l_down = reference_server.start_local_forward(reference_down, source.port());

    LoginSshd sshd;
    BridgeProcess bridge;
    std::uint16_t ours_socks = free_port(), ours_up = free_port(), ours_down = free_port();
    std::string local_forwards = std::to_string(ours_up) + ":127.0.0.1:" + std::to_string(sink.port()) + "\n" +
                                 std::to_string(ours_down) + ":127.0.0.1:" + std::to_string(source.port()) + "\n";
    open_password_session(bridge, sshd, {{"dynamic_forward_port", ours_socks}, {"local_forwards", local_forwards}}, 1);
    for (auto port : {ours_socks, ours_up, ours_down})
        if (!wait_for_port("127.0.0.1", port)) return 1;

    struct Way {
        const char* name;
        bool socks, up;
        const char* target;
        std::uint16_t ours, reference;
        std::vector<double> ours_rates, reference_rates;
        bench::Rounds ratio;
    };
    Way ways[] = {
        {"SOCKS5 dynamic forward upload, against ssh -D", true, true, ">= 0.95", ours_socks, reference_socks, {}, {}, {}},
        {"SOCKS5 dynamic forward download, against ssh -D", true, false, ">= 0.77", ours_socks, reference_socks, {}, {}, {}},
        {"local forward upload, against ssh -L", false, true, ">= 0.95", ours_up, reference_up, {}, {}, {}},
        {"local forward download, against ssh -L", false, false, ">= 0.77", ours_down, reference_down, {}, {}, {}},
    };
    for (int i = 0; i < rounds; ++i) {
        for (auto& w : ways) {
            std::uint16_t target = w.up ? sink.port() : source.port();
            try {
                double a = round_through(w.ours, w.socks, target, w.up, bytes);
                double b = round_through(w.reference, w.socks, target, w.up, bytes);
                w.ours_rates.push_back(a);
                w.reference_rates.push_back(b);
                w.ratio.add(a / b);
            } catch (const std::exception& e) {
                w.ratio.fail(e.what());
            }
        }
    }
    for (auto& w : ways) {
        std::printf("%s\n", w.name);
        if (!w.ours_rates.empty()) {
            summary("  vorlantique", w.ours_rates);
            summary("  OpenSSH", w.reference_rates);
        }
        bench::print_figure(std::string(w.name) + " (throughput ratio)", w.ratio, "", w.target);
    }
    bridge.call("session_close", {{"id", "s1"}});
    return 0;
}
