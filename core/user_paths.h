#pragma once
// Where the user's things are, and folders made for them.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vrlq {

// The password database's entry of the user the process runs as (getpwuid_r: safe from any
// thread); none when there is no entry. When `error` is given it receives the system's error
// number of a lookup that failed, or 0 when there simply is no entry.
struct PasswordEntry {
    std::string home;
    std::string shell;
};
std::optional<PasswordEntry> password_entry(int* error = nullptr);

// The user's home directory: HOME when it is an absolute path, else the password database.
// Never a relative path; none when neither gives one.
std::optional<std::filesystem::path> home_dir();

// Creates `dir` and every missing parent as folders for the user alone (0700, whatever the
// umask); folders that exist already keep their mode. Sets `ec` on failure.
void create_private_directories(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace vrlq
