#pragma once
// Uploads and downloads of one regular file over a session's SFTP client. Bytes go to the target's
// name with ".part" appended, and a rename puts the part in place once every byte is there. A small
// note beside the part ("<target>.part.source", one line "size <n> mtime <n>") records the source's
// size and modification time at the start; a part left by a failed transfer is continued only
// while its note names the same source. A part or note of that name that is not ours is never
// continued, emptied, replaced or removed: the transfer stages under the next free name instead
// ("<target>.2.part", "<target>.3.part", …). Ours means a regular file of the user's that nobody
// else may write, whatever it holds: another account may leave files in a folder both can write
// to. So notes are created 0600 and parts writable by the user alone (and no more readable than
// the file they replace), and a staging file found is judged again on the file opened before it
// is written or emptied.
// A transfer keeps what it replaces what it was: onto a symbolic link it writes the file the link
// leads to (the link stays), the new file gets the old one's permissions, and the old file is
// never removed before the new one is in its place. An upload onto a file that is not the user's,
// that the user may not write, or that has other names (hard links) writes into that file instead,
// as OpenSSH's sftp does, and the server's refusal is the answer.
#include "core/runtime.h"
#include "ssh/sftp/sftp.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace vrlq::ssh {

// Reports of one transfer: at most one per whole percent while it runs, and always the last.
class TransferProgress {
public:
    using Emit = std::function<void(std::uint64_t done, std::uint64_t total)>;
    explicit TransferProgress(Emit emit) : emit_(std::move(emit)) {}
    // `total` is at least `done`; 0 means the size is not known.
    void report(std::uint64_t done, std::uint64_t total);

private:
    Emit emit_;
    std::uint64_t last_percent_ = std::numeric_limits<std::uint64_t>::max();
};

// Both reply the bytes in the target when done, and throw SftpError.
asio::awaitable<std::uint64_t> upload(SftpClient& client, Runtime& rt, std::string local, std::string remote,
                                      TransferProgress& progress);
asio::awaitable<std::uint64_t> download(SftpClient& client, Runtime& rt, std::string remote, std::string local,
                                        TransferProgress& progress);

// Whether a path has a "." or ".." component (such a download target could leave its folder).
bool has_dot_component(std::string_view path);

}  // namespace vrlq::ssh
