#pragma once
// Copies bytes both ways between an SSH channel and a local stream socket, served on the
// channel's connection like any other channel user. An end-of-file one way is passed on and the
// other way goes on until it ends too.
#include "ssh/connection.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vrlq::ssh {

class ChannelBridge final : public ChannelUser, public std::enable_shared_from_this<ChannelBridge> {
public:
    // Owner thread. Takes `channel` (open) and `fd` (a connected stream socket); both are released
    // when the bridge ends. `c` must serve the bridge: add it with Connection::add_user.
    ChannelBridge(Connection& c, ssh_channel channel, int fd);
    ~ChannelBridge() override;
    ChannelBridge(const ChannelBridge&) = delete;
    ChannelBridge& operator=(const ChannelBridge&) = delete;

    void serve() override;
    void connection_ended() override;

private:
    bool channel_to_socket();  // false when the bridge has ended
    bool socket_to_channel();
    void watch_socket();
    void end();

    Connection& c_;
    ssh_channel ch_;
    int fd_;
    std::vector<char> to_socket_, to_channel_;  // read from one side, not yet taken by the other
    bool channel_eof_ = false;                   // the peer sent end-of-file and everything before it is read
    bool socket_eof_ = false;
    bool socket_shut_ = false;  // end-of-file passed to the socket
    bool eof_sent_ = false;     // end-of-file passed to the channel
    short watched_ = 0;
    bool ended_ = false;
};

// Owner thread of `via`: a direct-tcpip channel to host:port (the host as the server should
// resolve it), bridged from now on to one end of a socket pair; the other end is returned, for a
// handshake or a local client. The open waits for the server's answer. Throws SessionError
// (connect) with the library's text.
int open_bridged_tunnel(Connection& via, const std::string& host, std::uint16_t port);

}  // namespace vrlq::ssh
