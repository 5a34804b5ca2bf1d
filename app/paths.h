#pragma once
#include "core/user_paths.h"

#include <filesystem>

namespace vrlq {

// Where PuTTY keeps its saved sessions, as PuTTY itself looks: "$PUTTYDIR/sessions"; else
// "$XDG_CONFIG_HOME/putty/sessions" (or "~/.config/putty/sessions") when that "putty" folder
// exists; else "~/.putty/sessions". Variables count only when they hold an absolute path. None
// when a home directory is needed and there is none.
std::optional<std::filesystem::path> putty_sessions_dir();

// "$XDG_DATA_HOME" (when absolute, else "~/.local/share") joined with the application id.
// Throws Error("no app data directory: unknown path") when there is no home either.
std::filesystem::path app_data_dir();

}  // namespace vrlq
