#pragma once
// Tunnels over one SSH connection: local forwards and the SOCKS5 dynamic forward (listeners here,
// `direct-tcpip` channels to the server), remote forwards (`forwarded-tcpip` channels from the
// server, joined to connections made here), X11 channels joined to the local display after their
// cookie is checked, and agent channels joined to the local agent. The listeners and every
// forwarded connection are channel users of the connection: every socket is non-blocking and
// watched on the connection's owner thread, and everything ends with the session.
#include "core/runtime.h"
#include "proto/profile.h"
#include "ssh/connection.h"
#include "ssh/forward/forward_spec.h"

#include <memory>
#include <optional>
#include <string>

namespace vrlq::ssh {

class Forwarding;

// The X display that X11 forwarding goes to, read before connecting: the setting, or $DISPLAY
// when the setting is blank. None when that is no display, which is told in the tab through
// `events` (forwarding then stays off).
std::optional<X11Target> x11_display_for(const std::string& setting, const EventSender& events);

// Connects the session's forwards, in the order the connection driver needs them. Each step only
// sends notices; none fails the session.
class ForwardStarter {
public:
    ForwardStarter(Runtime& rt, Connection& c, EventSender events);
    // After login: the forwarding user joins the connection and takes the channels the server
    // opens from now on.
    asio::awaitable<void> attach();

    // Asks the server for each remote forward of the settings and waits for its answers.
    asio::awaitable<void> request_remote_forwards(const ResolvedProfile& s);
    // Listens for the local forwards of the settings, then the dynamic one (a port above 65535
    // is taken as 65535).
    asio::awaitable<void> start_local_forwards(const ResolvedProfile& s);
    // Prepares X11 forwarding to `display` (from x11_display_for).
    asio::awaitable<void> prepare_x11(const X11Target& display);
    // Owner thread, on the session channel before the shell: asks for X11 forwarding with the
    // session's cookie when it was prepared, and tells the outcome.
    void request_x11(ssh_channel ch);
    // Serves agent channels from the agent at $SSH_AUTH_SOCK.
    asio::awaitable<void> enable_agent();

private:
    Runtime& rt_;
    Connection& c_;
    EventSender events_;
    std::shared_ptr<Forwarding> f_;
    std::optional<X11Target> x11_;
    std::string x11_cookie_;  // what the server gets: hex of the random per-session cookie
};

}  // namespace vrlq::ssh
