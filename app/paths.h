#pragma once
#include <filesystem>
#include <optional>

namespace vrlq {

// The user's home directory: HOME when it is an absolute path, else the password database.
// Never a relative path; none when neither gives one.
std::optional<std::filesystem::path> home_dir();

// Where PuTTY keeps its saved sessions, as PuTTY itself looks: "$PUTTYDIR/sessions"; else
// "$XDG_CONFIG_HOME/putty/sessions" (or "~/.config/putty/sessions") when that "putty" folder
// exists; else "~/.putty/sessions". Variables count only when they hold an absolute path. None
// when a home directory is needed and there is none.
std::optional<std::filesystem::path> putty_sessions_dir();

// "$XDG_DATA_HOME" (when absolute, else "~/.local/share") joined with the application id.
// Throws Error("no app data directory: unknown path") when there is no home either.
std::filesystem::path app_data_dir();

}  // namespace vrlq
