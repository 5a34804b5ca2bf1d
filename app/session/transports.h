#pragma once
// The list of transports: which open function serves each protocol.
#include "proto/transport.h"

namespace vrlq {

// Opens the session with the transport of open.launch.protocol; throws SessionError.
asio::awaitable<std::shared_ptr<SessionBackend>> open_transport(TransportOpen& open);

}  // namespace vrlq
