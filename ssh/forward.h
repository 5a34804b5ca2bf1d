#pragma once
// Tunnels over one SSH connection: local forwards and the SOCKS5 dynamic forward (listeners here,
// `direct-tcpip` channels to the server), remote forwards (`forwarded-tcpip` channels from the
// server, joined to connections made here), X11 channels joined to the local display after their
// cookie is checked, and agent channels joined to the local agent. The listeners and every
// forwarded connection are channel users of the connection: every socket is non-blocking and
// watched on the connection's owner thread, and everything ends with the session.
#include "core/runtime.h"
#include "proto/launch.h"
#include "ssh/connection.h"
#include "ssh/forward_spec.h"
#include "ssh/x11_auth.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vrlq::ssh {

class Forwarding;

// Connects the session's forwards, in the order the connection driver needs them. Each step only
// sends notices; none fails the session.
class ForwardStarter {
public:
    ForwardStarter(Runtime& rt, Connection& c, EventSender events);
    // After login: the forwarding user joins the connection and takes the channels the server
    // opens from now on.
    asio::awaitable<void> attach();

    // Asks the server for each remote forward and waits for its answers.
    asio::awaitable<void> request_remote_forwards(const ForwardSettings& s);
    // Listens for the local forwards, then the dynamic one.
    asio::awaitable<void> start_local_forwards(const ForwardSettings& s);
    // Prepares X11 forwarding for `display` (the setting; empty uses $DISPLAY, else ":0"); the
    // request for the session channel, or nothing when the display is no display.
    struct X11Request {
        std::string protocol, cookie;
        std::uint32_t screen = 0;
    };
    asio::awaitable<std::optional<X11Request>> prepare_x11(const std::string& display);
    // Owner thread: the X11 request was handed to the session channel (or `error`).
    void x11_requested(const std::optional<std::string>& error);
    // Serves agent channels from the agent at $SSH_AUTH_SOCK.
    asio::awaitable<void> enable_agent();

private:
    Runtime& rt_;
    Connection& c_;
    EventSender events_;
    std::shared_ptr<Forwarding> f_;
    std::optional<X11Target> x11_;
};

}  // namespace vrlq::ssh
