#pragma once
// How a transport opens a session. Each transport is one file with one open function of this
// shape, listed once in the transport list (app/session/transports.cpp). The opener fills the LaunchSpec
// and the settings, creates the event queue and calls the open of the session's protocol; nothing
// else chooses.
//
// An open:
//  - reads the target, login and size from `launch` and every setting from `settings`, the
//    saved host's resolved settings (those of a session without a saved host are made by the
//    opener, app/session/session_opener.cpp);
//  - takes any secret from `credentials` and asks the user only through `ask`, which the opener
//    builds the same way for every protocol (proto/prompts.h);
//  - may send events before it returns (they wait for the pump, which starts after the open);
//  - keeps its own copies of `events` for whatever reads after it returned; the queue ends for
//    the pump when the last copy is gone;
//  - returns the backend, or throws SessionError (the opener replies its text and registers
//    nothing); a failed open releases everything it created (descriptors, processes, threads);
//  - never blocks a runtime worker: blocking work goes to the runtime's blocking pool;
//  - may be cancelled at any wait (the tab was closed): asio's cancellation reaches its waits on
//    the runtime, and a wait elsewhere registers a hook with `attempt` that ends it.
#include "core/proxy.h"
#include "core/runtime.h"
#include "proto/open_attempt.h"
#include "proto/launch.h"
#include "proto/profile.h"
#include "proto/prompts.h"
#include "proto/session.h"

#include <chrono>
#include <memory>
#include <string_view>

namespace vrlq {

struct TransportOpen {
    Runtime& runtime;
    const LaunchSpec& launch;
    const ResolvedProfile& settings;
    EventSender events;
    std::shared_ptr<CredentialSource> credentials = nullptr;  // the vault, else the user
    AskUser ask = nullptr;                                     // any other question, e.g. a host key
    // Cancelled when the page closes the session while it opens.
    std::shared_ptr<OpenAttempt> attempt = nullptr;  // none: the open cannot be cancelled
};

// The proxy of the settings: a port above 65535 is taken as 65535, an empty user name is none,
// and the password of a named user is asked for under the proxy's own reference.
ProxyConfig proxy_config(const ResolvedProfile& s);

// The session's TCP connection through its proxy (for a host the proxy applies to), bounded by
// the connect time-out over the connection and the whole proxy handshake (none when zero): a
// proxy that accepts and never answers ends the open, naming the proxy. A proxy failure is a
// SessionError naming the target ("host:port: ") before the proxy client's own sentence, alike for
// every transport. `credentials` gives the proxy password (the user is asked when the vault has none).
asio::awaitable<asio::ip::tcp::socket> reach_through_proxy(const LaunchSpec& l, const ResolvedProfile& s,
                                                           SecretSource* credentials);

// A failure to reach the session's target, naming it first ("host:port: cause"), as every
// transport words it.
SessionError unreachable_target(const LaunchSpec& l, const std::string& cause);

// A direct TCP connection to the session's target, bounded by the connect time-out (none when
// zero); every address the name has is tried in turn. A target that does not answer in time ends
// the open with `did_not_answer`; a refusal is thrown as the proxy client's ProxyError.
asio::awaitable<asio::ip::tcp::socket> connect_directly(const LaunchSpec& l, const ResolvedProfile& s);

// The connect time-out as a duration asio can wait for (zero: none).
std::chrono::seconds connect_limit(const ResolvedProfile& s);

// The failure of a target that did not answer within the connect time-out, naming it.
std::string did_not_answer(const std::string& host, std::uint16_t port, std::uint64_t timeout_secs);

using OpenTransport = asio::awaitable<std::shared_ptr<SessionBackend>> (*)(TransportOpen& open);

// One line of the transport list. A protocol whose transport is not built yet has no open
// function and is refused with `unavailable`.
struct Transport {
    Protocol protocol;
    OpenTransport open = nullptr;
    std::string_view unavailable;
};

}  // namespace vrlq
