#pragma once
// A TCP relay on loopback between a client under test and a real server: every connection it
// accepts is carried to the server, each direction after a fixed delay (a slow link), and while it
// is held nothing moves either way (a link that went dead without a word: no reset, no close).
#include "tests/support/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vrlq::test {

class Relay {
public:
    explicit Relay(std::uint16_t target, std::chrono::milliseconds delay = {}) : target_(target), delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("the relay could not listen");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Relay() {
        stop_ = true;
        acceptor_.join();  // no connection is added after it
        for (auto& t : threads_) t.join();
        ::close(listener_);
        for (int fd : fds_) ::close(fd);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t port() const { return port_; }
    // Stops (true) or resumes (false) forwarding in both directions.
    void hold(bool on) { held_ = on; }

private:
    using Clock = std::chrono::steady_clock;
    struct Piece {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }

    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback(target_);
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            std::lock_guard lk(m_);
            fds_.push_back(client);
            fds_.push_back(server);
            threads_.emplace_back([this, client, server] { carry(client, server); });
            threads_.emplace_back([this, client, server] { carry(server, client); });
        }
    }

    // One direction: reads `from` and writes to `to` once each piece is due.
    void carry(int from, int to) {
        std::deque<Piece> pending;
        bool from_open = true;
        std::uint8_t buf[65536];
        while (!stop_) {
            auto now = Clock::now();
            while (!held_ && !pending.empty() && pending.front().due <= now) {
                auto& piece = pending.front();
                if (::send(to, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) return;
                pending.pop_front();
            }
            if (!from_open && pending.empty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            int wait = 20;
            if (!held_ && !pending.empty())
                wait = static_cast<int>(std::clamp<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - now).count(), 0, 20));
            pollfd p{from, static_cast<short>(from_open && !held_ ? POLLIN : 0), 0};
            if (::poll(&p, 1, wait) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(from, buf, sizeof buf, 0);
            if (n <= 0) {
                from_open = false;
                continue;
            }
            pending.push_back({Clock::now() + delay_, {buf, buf + n}});
        }
    }

    std::uint16_t target_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false}, held_{false};
    std::mutex m_;
    std::vector<int> fds_;
    std::thread acceptor_;
    std::vector<std::thread> threads_;  // two per connection, added by the acceptor
};

}  // namespace vrlq::test
