/*
 * Finds the user's home directory and makes private folders. HOME comes first and the effective
 * user's password entry second, and a relative value from either is refused. Folder creation walks
 * the path from the top and stops at the first failure, leaving the folders made so far in place.
 */
#include "core/user_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vrlq {

std::optional<PasswordEntry> password_entry(int* error) {
    if (error) *error = 0;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
        // The buffer doubles only while it is below 1 MiB; from there on ERANGE is reported as a
        // failed lookup.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // "No entry" comes back as one of these, depending on the name service.
        if (rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) rc = 0;
        if (error) *error = rc;
        if (rc != 0 || !found) return std::nullopt;
        // The fields point into buf, so they are copied before it goes.
        return PasswordEntry{pw.pw_dir ? pw.pw_dir : "", pw.pw_shell ? pw.pw_shell : ""};
    }
}

std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return std::filesystem::path(h);
    if (auto entry = password_entry(); entry && entry->home.starts_with('/')) return std::filesystem::path(entry->home);
    return std::nullopt;
}

void create_private_directories(const std::filesystem::path& dir, std::error_code& ec) {
    ec.clear();
    std::filesystem::path partial;
    for (const auto& part : dir) {
        // Grows by one component a round: /a/b tries /, /a and /a/b, so each parent exists before
        // its child.
        partial /= part;
        if (mkdir(partial.c_str(), 0700) == 0) {
            chmod(partial.c_str(), 0700);  // exactly 0700 whatever the umask took away
        } else if (errno != EEXIST) {
            ec.assign(errno, std::generic_category());
            return;
        }
    }
    // mkdir also reports EEXIST for a plain file, so this makes sure that `dir` itself is a
    // folder.
    if (!std::filesystem::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
}

}  // namespace vrlq
