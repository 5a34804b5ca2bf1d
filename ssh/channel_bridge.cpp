#include "ssh/channel_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vrlq::ssh {

namespace {

// One read buffer for every copier on a thread: each is served on its connection's owner thread.
std::span<std::uint8_t> read_buffer(std::size_t chunk) {
    thread_local std::vector<std::uint8_t> buf(ChannelCopier::kMaxChunk);
    return {buf.data(), std::min(chunk, buf.size())};
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

// ---- the copier -------------------------------------------------------------------------------

std::optional<std::string> ChannelCopier::copy(std::size_t chunk, const ChannelBytes& take) {
    auto buf = read_buffer(chunk);
    ssh_session session = ssh_channel_get_session(channel);
    for (bool moved = true; moved && !finished_;) {
        moved = false;
        // socket -> channel
        if (!socket_eof_ && to_channel.empty()) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n > 0) {
                to_channel.assign(buf.begin(), buf.begin() + n);
                moved = true;
            } else if (n == 0) {
                socket_eof_ = moved = true;
            } else if (!would_block(errno)) {
                return std::strerror(errno);
            }
        }
        if (!to_channel.empty()) {
            // No window left: take in what the server sent (its window adjust among it). Only what
            // the window takes is written: a write the peer has no room for would wait.
            if (ssh_channel_window_size(channel) == 0) (void)ssh_channel_poll(channel, 0);
            std::size_t n = std::min<std::size_t>(to_channel.size(), ssh_channel_window_size(channel));
            if (n > 0) {
                int w = ssh_channel_write(channel, to_channel.data(), static_cast<std::uint32_t>(n));
                if (w < 0) return libssh_error(session);
                to_channel.erase(to_channel.begin(), to_channel.begin() + w);
                moved = moved || w > 0;
            }
        }
        if (socket_eof_ && to_channel.empty() && !eof_sent_) {
            ssh_channel_send_eof(channel);
            eof_sent_ = true;
        }
        // channel -> socket
        if (!channel_eof_ && to_socket.empty()) {
            int n = ssh_channel_read_nonblocking(channel, buf.data(), static_cast<std::uint32_t>(buf.size()), 0);
            if (n > 0) {
                moved = true;
                std::span<const std::uint8_t> bytes(buf.data(), static_cast<std::size_t>(n));
                if (!take) to_socket.assign(bytes.begin(), bytes.end());
                else if (!take(bytes)) return std::nullopt;
            } else if (n == SSH_EOF || (n == 0 && (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)))) {
                channel_eof_ = moved = true;
            } else if (n < 0) {
                return libssh_error(session);
            }
        }
        // Emptying what waited for the socket is progress too: the channel is read again at once,
        // else what libssh holds for it waits for the next event (the server, its window used up,
        // sends nothing more) and the reader for a timer tick.
        const std::size_t waiting = to_socket.size();
        if (auto error = flush_socket()) return error;
        moved = moved || to_socket.size() < waiting;
        if (channel_eof_ && to_socket.empty() && !socket_shut_) {
            ::shutdown(fd, SHUT_WR);
            socket_shut_ = true;
        }
        if (socket_shut_ && (eof_sent_ || ssh_channel_is_closed(channel))) finished_ = true;
    }
    return std::nullopt;
}

std::optional<std::string> ChannelCopier::flush_socket() {
    while (!to_socket.empty()) {
        ssize_t w = ::send(fd, to_socket.data(), to_socket.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        if (w < 0) {
            std::string error = std::strerror(errno);
            to_socket.clear();
            return error;
        }
        to_socket.erase(to_socket.begin(), to_socket.begin() + w);
    }
    return std::nullopt;
}

bool ChannelCopier::reads_connection() const {
    return channel && ((to_socket.empty() && !channel_eof_) || !to_channel.empty());
}

// The socket wakes its owner when it can take what waits for it, or has more to read while
// nothing read from it waits for the channel.
short ChannelCopier::socket_events() const {
    short events = 0;
    if (!socket_eof_ && to_channel.empty()) events |= POLLIN;
    if (!to_socket.empty()) events |= POLLOUT;
    return events;
}

void ChannelCopier::watch(OwnerThread& owner, short events, std::function<void()> news) {
    if (fd < 0 || events == watched_) return;
    watched_ = events;
    if (!events) return owner.unwatch(fd);
    owner.watch(fd, events, [news = std::move(news)](short) { news(); });
}

void ChannelCopier::release(OwnerThread& owner) {
    if (fd >= 0) {
        if (watched_) owner.unwatch(fd);
        ::close(fd);
    }
    fd = -1;
    watched_ = 0;
    if (channel) ssh_channel_free(channel);  // closes it first when it is still open
    channel = nullptr;
}

// ---- the plain bridge -------------------------------------------------------------------------

ChannelBridge::ChannelBridge(Connection& c, ssh_channel channel, int fd) : c_(c) {
    copier_.channel = channel;
    copier_.fd = fd;
}

ChannelBridge::~ChannelBridge() { end(); }

void ChannelBridge::serve() { step(); }

void ChannelBridge::connection_ended() { end(); }

void ChannelBridge::step() {
    if (ended_) return;
    if (copier_.copy(ChannelCopier::kMaxChunk) || copier_.finished()) return end();
    std::weak_ptr<ChannelBridge> weak = weak_from_this();
    copier_.watch(*c_.owner, copier_.socket_events(), [weak] {
        if (auto self = weak.lock()) {
            self->step();
            self->c_.wake();  // send what the copy queued
        }
    });
}

void ChannelBridge::end() {
    if (ended_) return;
    ended_ = true;
    copier_.release(*c_.owner);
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
