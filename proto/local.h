#pragma once
// Local shells: the list of shells on this machine and a session running one of them on a
// pseudo terminal, with one reader thread per session.
#include "proto/transport.h"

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
// then pwsh when it is on PATH. Programs that refuse an interactive session (nologin, false) are
// left out. Never fails: what cannot be read adds nothing.
std::vector<LocalShell> detect_local_shells();
// The same from the given sources. With `strict`, a source that exists but cannot be read
// (descriptors exhausted, say) throws SessionError naming the system's error.
std::vector<LocalShell> detect_local_shells(const std::optional<std::string>& login_shell,
                                            const std::string& shells_file, bool strict);
std::optional<std::string> find_on_path(const std::string& name);

// The transport: opens the shell named by launch.host with launch.cols × launch.rows.
asio::awaitable<std::shared_ptr<SessionBackend>> open_local_session(TransportOpen& open);

}  // namespace vrlq
