/*
 * Works out from environment variables and the home directory where PuTTY's saved sessions and
 * this program's own data belong; it creates no folder, and a returned path need not exist.
 */
#include "app/paths.h"

#include "app/config.h"
#include "core/error.h"

#include <cstdlib>

namespace vrlq {

namespace {
// Unset, empty and relative values all count as absent: with XDG_DATA_HOME=data, app_data_dir goes
// on to the home directory.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v && v[0] == '/') return std::filesystem::path(v);
    return std::nullopt;
}
}  // namespace

std::optional<std::filesystem::path> putty_sessions_dir() {
    if (auto dir = absolute_env("PUTTYDIR")) return *dir / "sessions";
    auto home = home_dir();
    std::optional<std::filesystem::path> xdg = absolute_env("XDG_CONFIG_HOME");
    if (!xdg && home) xdg = *home / ".config";
    // Taking an error code keeps exists from throwing; a folder that cannot be examined counts as
    // absent.
    std::error_code ec;
    if (xdg && std::filesystem::exists(*xdg / "putty", ec)) return *xdg / "putty" / "sessions";
    if (home) return *home / ".putty" / "sessions";
    return std::nullopt;
}

std::filesystem::path app_data_dir() {
    if (auto x = absolute_env("XDG_DATA_HOME")) return *x / config::kIdentifier;
    if (auto h = home_dir()) return *h / ".local" / "share" / config::kIdentifier;
    throw Error("no app data directory: unknown path");
}

}  // namespace vrlq
