#pragma once
// The password-database entry of the user the program runs as, read with the re-entrant lookup
// (any thread may ask).
#include <optional>
#include <string>

namespace vrlq {

struct UserAccount {
    std::string home;
    std::string shell;
};

// None when there is no entry; `error` is then the system's error number, or 0 when the lookup
// simply found nothing.
std::optional<UserAccount> own_account(int& error);
// HOME when it is an absolute path, else the account's home directory when that is one; never a
// relative path.
std::optional<std::string> home_directory();

}  // namespace vrlq
