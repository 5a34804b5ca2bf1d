#include "app/paths.h"

#include "app/config.h"
#include "core/error.h"

#include <cstdlib>

namespace vrlq {

namespace {
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v && v[0] == '/') return std::filesystem::path(v);
    return std::nullopt;
}
}  // namespace

std::filesystem::path app_data_dir() {
    if (auto x = absolute_env("XDG_DATA_HOME")) return *x / config::kIdentifier;
    if (auto h = home_dir()) return *h / ".local" / "share" / config::kIdentifier;
    throw Error("no app data directory: unknown path");
}

}  // namespace vrlq
