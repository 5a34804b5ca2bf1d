#pragma once
// Copying bytes both ways between an SSH channel and a local stream socket, on the channel's
// connection's owner thread: `ChannelCopier` does the copying for every such pair (jump-host
// tunnels here, forwarded connections in forward.cpp); `ChannelBridge` is the plain channel user
// around it. An end-of-file one way is passed on and the other way goes on until it ends too.
#include "ssh/connection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vrlq::ssh {

// Owner thread only. The owner of a copier sets `channel` and `fd` (non-blocking) when it has
// them, may queue bytes in `to_socket`/`to_channel` before copying starts, and releases both ends
// with release().
class ChannelCopier {
public:
    // Bytes read from the channel on their way to the socket. The default queues them in
    // `to_socket`; a hook may check or rewrite them first, and returns false to stop copying.
    using ChannelBytes = std::function<bool(std::span<const std::uint8_t>)>;

    ssh_channel channel = nullptr;
    int fd = -1;
    std::vector<std::uint8_t> to_channel, to_socket;  // read from one side, not yet taken by the other

    // Moves what can move now, reading at most `chunk` bytes (up to kMaxChunk) at a time: the
    // error text when a side failed. finished() tells when both directions have ended.
    std::optional<std::string> copy(std::size_t chunk, const ChannelBytes& take = {});
    // Sends what waits for the socket: the error text when the socket failed (what waited is dropped).
    std::optional<std::string> flush_socket();
    bool finished() const { return finished_; }

    // Whether copying would read the channel now (ChannelUser::reads_connection).
    bool reads_connection() const;
    // The socket events copying waits for now.
    short socket_events() const;
    // Watches the socket for `events` (none: stops watching); `news` runs on the owner thread when
    // the socket has them. A new `news` is taken only when the events change.
    void watch(OwnerThread& owner, short events, std::function<void()> news);
    // Stops watching, closes the socket and frees the channel (closing it first).
    void release(OwnerThread& owner);

    static constexpr std::size_t kMaxChunk = 32768;

private:
    bool socket_eof_ = false, eof_sent_ = false, channel_eof_ = false, socket_shut_ = false;
    bool finished_ = false;
    short watched_ = 0;
};

class ChannelBridge final : public ChannelUser, public std::enable_shared_from_this<ChannelBridge> {
public:
    // Owner thread. Takes `channel` (open) and `fd` (a connected non-blocking stream socket); both
    // are released when the bridge ends. `c` must serve the bridge: add it with Connection::add_user.
    ChannelBridge(Connection& c, ssh_channel channel, int fd);
    ~ChannelBridge() override;
    ChannelBridge(const ChannelBridge&) = delete;
    ChannelBridge& operator=(const ChannelBridge&) = delete;

    void serve() override;
    void connection_ended() override;
    bool reads_connection() const override { return !ended_ && copier_.reads_connection(); }

private:
    void step();
    void end();

    Connection& c_;
    ChannelCopier copier_;
    bool ended_ = false;
};

// Owner thread of `via`: a direct-tcpip channel to host:port (the host as the server should
// resolve it), bridged from now on to one end of a socket pair; the other end is returned, for a
// handshake or a local client. The open waits for the server's answer. Throws SessionError
// (connect) with the library's text.
int open_bridged_tunnel(Connection& via, const std::string& host, std::uint16_t port);

}  // namespace vrlq::ssh
