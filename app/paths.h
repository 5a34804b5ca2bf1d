#pragma once
#include "core/user_paths.h"

#include <filesystem>

namespace vrlq {

// "$XDG_DATA_HOME" (when absolute, else "~/.local/share") joined with the application id.
// Throws Error("no app data directory: unknown path") when there is no home either.
std::filesystem::path app_data_dir();

}  // namespace vrlq
