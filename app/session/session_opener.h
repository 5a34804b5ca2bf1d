#pragma once
// Opening a session: the open request → its launch parameters → the transport → the registry →
// the output pump.
#include "app/app.h"
#include "app/session/open_spec.h"
#include "proto/launch.h"
#include "proto/profile.h"
#include "store/inventory.h"

#include <string>

namespace vrlq {

// A saved host and its resolved settings, as the opener read them.
struct SavedHost {
    store::HostRow row;
    ResolvedProfile settings;
};

// What the session connects to and how it logs in: from the saved host and its settings when
// there is one (all but the size), else from the request. Throws Error when the authentication
// cannot be built.
LaunchSpec make_launch_spec(const OpenSpec& spec, const SavedHost* saved);

// The settings the session's transport reads: the saved host's, else the ones of a session
// without a saved host. Where a session's values differ from its stored settings, it is here
// and in make_launch_spec, nowhere else.
ResolvedProfile session_settings(const SavedHost* saved);

// Opens the session and answers its id; throws Error with the page's sentence.
asio::awaitable<std::string> open_session(App& app, OpenSpec spec, ByteChannel channel);

}  // namespace vrlq
