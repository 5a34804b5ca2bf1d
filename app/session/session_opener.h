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

// Every parameter of the session, filled here and nowhere else: from the saved host and its
// settings when there is one (all but the size), else from the request and built-in values.
// Throws Error when the authentication cannot be built.
LaunchSpec make_launch_spec(const OpenSpec& spec, const SavedHost* saved);

// Opens the session and answers its id; throws Error with the page's sentence.
asio::awaitable<std::string> open_session(App& app, OpenSpec spec, ByteChannel channel);

}  // namespace vrlq
