#pragma once
// Local shells: the list of shells on this machine and a session running one of them on a
// pseudo terminal, with one reader thread per session.
#include "core/runtime.h"
#include "proto/launch.h"
#include "proto/session.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vrlq {

struct LocalShell {
    std::string id;     // the basename, e.g. "bash"
    std::string label;
    std::string program;
    std::vector<std::string> arguments;
};

// The login shell first, then the other shells of /etc/shells that exist (one per basename),
// then pwsh when it is on PATH.
std::vector<LocalShell> detect_local_shells();
std::optional<std::string> find_on_path(const std::string& name);

// Opens the shell named by spec.host with spec.cols × spec.rows. Throws SessionError.
std::shared_ptr<SessionBackend> open_local_session(Runtime& rt, const LaunchSpec& spec, EventSender events);

}  // namespace vrlq
