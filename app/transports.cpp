/*
 * Opens a session by looking up its protocol in a fixed table. A row holds either an opening
 * function, which is awaited for the back end, or the message thrown in its place.
 */
#include "app/transports.h"

#include "proto/local.h"
#include "ssh/ssh.h"

#include <algorithm>

namespace vrlq {

namespace {

// One line per transport.
constexpr Transport kTransports[] = {
    {Protocol::Ssh, open_ssh_session, {}},
    {Protocol::Telnet, nullptr, "Telnet and raw TCP sessions are not available in this build yet"},
    {Protocol::Raw, nullptr, "Telnet and raw TCP sessions are not available in this build yet"},
    {Protocol::Serial, nullptr, "serial sessions are not available in this build yet"},
    {Protocol::Local, open_local_session, {}},
};

}  // namespace

asio::awaitable<std::shared_ptr<SessionBackend>> open_transport(TransportOpen& open) {
    auto t = std::find_if(std::begin(kTransports), std::end(kTransports),
                          [&](const Transport& t) { return t.protocol == open.launch.protocol; });
    if (t == std::end(kTransports)) throw SessionError::connect("unknown protocol");
    // Must come before the call through the pointer: Serial has a null one and ends here with its
    // message, while Ssh goes on to open_ssh_session.
    if (!t->open) throw SessionError::connect(std::string(t->unavailable));
    co_return co_await t->open(open);
}

}  // namespace vrlq
