/*
 * Reads the password entry of the effective user, and turns to it for the home directory only when
 * HOME is unset or not absolute. home_directory drops the lookup's error number, so its caller
 * cannot tell a failed lookup from a missing entry.
 */
#include "core/user_account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vrlq {

std::optional<UserAccount> own_account(int& error) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    for (;;) {
        error = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
        if (error != ERANGE) break;
        buf.resize(buf.size() * 2);  // an entry longer than the hint
    }
    // "Not found" comes back as one of these, depending on the name service.
    if (error == ENOENT || error == ESRCH || error == EBADF || error == EPERM) error = 0;
    // A lookup that finds nothing may also return 0 with a null result, so both are tested.
    if (error != 0 || !found) return std::nullopt;
    // Copied into strings here because the entry's fields point into buf, which ends with this
    // call.
    return UserAccount{found->pw_dir ? found->pw_dir : "", found->pw_shell ? found->pw_shell : ""};
}

std::optional<std::string> home_directory() {
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
    int err = 0;
    if (auto account = own_account(err); account && !account->home.empty() && account->home[0] == '/')
        return account->home;
    return std::nullopt;
}

}  // namespace vrlq
