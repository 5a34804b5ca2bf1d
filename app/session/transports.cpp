/*
 * Looks up the requested protocol in a fixed table and awaits the open function of its row, so the
 * caller needs no branch per protocol.
 */
#include "app/session/transports.h"

#include "proto/local.h"
#include "proto/serial.h"
#include "proto/stream.h"
#include "ssh/transport.h"

#include <algorithm>

namespace vrlq {

namespace {

// One line per transport.
constexpr Transport kTransports[] = {
    {Protocol::Ssh, open_ssh_session, {}},
    {Protocol::Telnet, open_stream_session, {}},
    {Protocol::Raw, open_stream_session, {}},
    {Protocol::Serial, open_serial_session, {}},
    {Protocol::Local, open_local_session, {}},
};

}  // namespace

asio::awaitable<std::shared_ptr<SessionBackend>> open_transport(TransportOpen& open) {
    auto t = std::find_if(std::begin(kTransports), std::end(kTransports),
                          [&](const Transport& t) { return t.protocol == open.launch.protocol; });
    if (t == std::end(kTransports)) throw SessionError::connect("unknown protocol");
    // A row may carry no open function; its own text then becomes the error, distinct from a
    // protocol without a row.
    if (!t->open) throw SessionError::connect(std::string(t->unavailable));
    // The request is passed on by reference, so the caller must keep it alive until this
    // completes.
    co_return co_await t->open(open);
}

}  // namespace vrlq
