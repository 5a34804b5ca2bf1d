#include "ssh/channel_bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vrlq::ssh {

namespace {

constexpr std::size_t kChunk = 32768;

}  // namespace

ChannelBridge::ChannelBridge(Connection& c, ssh_channel channel, int fd) : c_(c), ch_(channel), fd_(fd) {}

ChannelBridge::~ChannelBridge() { end(); }

void ChannelBridge::serve() {
    if (ended_) return;
    if (!channel_to_socket() || !socket_to_channel()) return;
    bool both_ended = socket_shut_ && eof_sent_;
    bool peer_gone = ssh_channel_is_closed(ch_) && channel_eof_ && to_socket_.empty();
    if (both_ended || peer_gone) return end();
    watch_socket();
}

void ChannelBridge::connection_ended() { end(); }

bool ChannelBridge::channel_to_socket() {
    char buf[kChunk];
    for (;;) {
        while (!to_socket_.empty()) {
            ssize_t n = ::send(fd_, to_socket_.data(), to_socket_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
            if (n < 0) {
                end();
                return false;
            }
            to_socket_.erase(to_socket_.begin(), to_socket_.begin() + n);
        }
        if (channel_eof_) break;
        int n = ssh_channel_read_nonblocking(ch_, buf, sizeof buf, 0);
        if (n == SSH_EOF || (n == 0 && ssh_channel_is_eof(ch_))) {
            channel_eof_ = true;
            break;
        }
        if (n < 0) {
            end();
            return false;
        }
        if (n == 0) break;
        to_socket_.assign(buf, buf + n);
    }
    if (channel_eof_ && to_socket_.empty() && !socket_shut_) {
        ::shutdown(fd_, SHUT_WR);
        socket_shut_ = true;
    }
    return true;
}

bool ChannelBridge::socket_to_channel() {
    for (;;) {
        while (!to_channel_.empty()) {
            // Only what the window takes: a write the peer has no room for would wait.
            std::uint32_t room = std::min<std::uint32_t>(ssh_channel_window_size(ch_), kChunk);
            if (room == 0) return true;
            auto len = std::min<std::size_t>(to_channel_.size(), room);
            int w = ssh_channel_write(ch_, to_channel_.data(), static_cast<std::uint32_t>(len));
            if (w < 0) {
                end();
                return false;
            }
            if (w == 0) return true;
            to_channel_.erase(to_channel_.begin(), to_channel_.begin() + w);
        }
        if (socket_eof_) break;
        char buf[kChunk];
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (n < 0) {
            end();
            return false;
        }
        if (n == 0) {
            socket_eof_ = true;
            break;
        }
        to_channel_.assign(buf, buf + n);
    }
    if (socket_eof_ && to_channel_.empty() && !eof_sent_) {
        ssh_channel_send_eof(ch_);
        eof_sent_ = true;
    }
    return true;
}

// The socket wakes the connection when it can take what waits for it, or has more to read while
// nothing read from it waits for the channel.
void ChannelBridge::watch_socket() {
    short events = 0;
    if (!to_socket_.empty()) events |= POLLOUT;
    if (!socket_eof_ && to_channel_.empty()) events |= POLLIN;
    if (events == watched_) return;
    watched_ = events;
    if (!events) return c_.owner->unwatch(fd_);
    std::weak_ptr<ChannelBridge> weak = weak_from_this();
    Connection* c = &c_;
    c_.owner->watch(fd_, events, [weak, c](short) {
        if (weak.lock()) c->serve_now();
    });
}

void ChannelBridge::end() {
    if (ended_) return;
    ended_ = true;
    if (watched_) c_.owner->unwatch(fd_);
    watched_ = 0;
    ::close(fd_);
    ssh_channel_free(ch_);  // closes it first when it is still open
    c_.remove_user(this);
}

int open_bridged_tunnel(Connection& via, const std::string& host, std::uint16_t port) {
    ssh_session s = via.session();
    bool blocking = ssh_is_blocking(s);
    ssh_set_blocking(s, 1);
    ssh_channel ch = ssh_channel_new(s);
    int rc = ch ? ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0) : SSH_ERROR;
    ssh_set_blocking(s, blocking);
    if (rc != SSH_OK) {
        std::string why = libssh_error(s);
        if (ch) ssh_channel_free(ch);
        throw SessionError::connect(why);
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::string why = std::strerror(errno);
        ssh_channel_free(ch);
        throw SessionError::connect(why);
    }
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    via.add_user(std::make_shared<ChannelBridge>(via, ch, ends[0]));
    return ends[1];
}

}  // namespace vrlq::ssh
