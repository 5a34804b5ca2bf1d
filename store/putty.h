#pragma once
// PuTTY's saved sessions on Linux: one file per session in its "sessions" folder, the file named
// by the session name with %XX escapes, each line "Key=Value".
#include "store/import.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vrlq::store {

// Real session files are a few kilobytes; anything past this is not one.
inline constexpr std::size_t kMaxPuttySessionBytes = 1u << 20;

struct PuttySession {
    std::string file_name;  // the escaped session name
    std::vector<std::pair<std::string, std::string>> values;  // in file order, as UTF-8 text
};

// The "Key=Value" lines of one session file, in file order; lines without "=" are skipped.
std::vector<std::pair<std::string, std::string>> parse_putty_session(std::string_view text);

// The sessions of a folder, in byte order of their file names. None when the folder cannot be
// listed; files that cannot be read are left out.
std::optional<std::vector<PuttySession>> read_putty_sessions(const std::filesystem::path& dir);

// The host a session names, or none when it names no host. HostName ("user@host" allowed),
// UserName, PortNumber and Protocol count, matched without regard to ASCII case, the first of
// each. SSH, Telnet and raw sessions keep their protocol; a serial session, or one of a protocol
// this program does not speak, is added to `left_out` with the reason instead.
std::optional<ImportedHost> putty_session_to_host(const PuttySession& s, std::vector<ImportReport::LeftOut>& left_out);

// "%XX" escapes undone (any other "%" kept); invalid UTF-8 becomes U+FFFD.
std::string putty_session_label(std::string_view file_name);

}  // namespace vrlq::store
