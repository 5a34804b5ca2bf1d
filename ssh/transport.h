#pragma once
// SSH as one transport of the session contract (proto/transport.h). Each connection has its own
// owner thread that alone touches its libssh objects; the connect sequence and the backend run
// on the runtime and hand libssh work to that thread.
#include "proto/transport.h"

#include <memory>

namespace vrlq {

namespace ssh {
class Connection;
}

// Connects, verifies the host key against the user's known_hosts, logs in and starts the shell;
// throws SessionError.
asio::awaitable<std::shared_ptr<SessionBackend>> open_ssh_session(TransportOpen& open);

// The SSH connection under an open session, for what else runs over it (file transfer, remote
// commands); null when the session is not an SSH session, or its connection has ended.
std::shared_ptr<ssh::Connection> ssh_connection_of(const std::shared_ptr<SessionBackend>& session);
// Whether the session is an SSH session, whether or not its connection still stands.
bool is_ssh_session(const std::shared_ptr<SessionBackend>& session);

}  // namespace vrlq
