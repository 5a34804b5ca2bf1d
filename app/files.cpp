// local_list and local_home: the local pane of the files panel.
#include "app/files.h"

#include "app/app.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/user_paths.h"
#include "ssh/file_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vrlq {

namespace {

using ssh::DirListing;
using ssh::FileEntry;

// How many failed directory reads in a row end a listing (a broken file system must not spin).
constexpr int kMaxReadFailuresInRow = 2;

// One entry read with fstatat on the open directory (the link itself, never its target).
std::optional<FileEntry> local_entry(int dir_fd, const std::string& dir, const char* raw_name) {
    struct stat st {};
    if (::fstatat(dir_fd, raw_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    FileEntry e;
    e.name = utf8_lossy(raw_name);
    e.path = utf8_lossy(ssh::local_child_path(dir, raw_name));
    e.is_symlink = S_ISLNK(st.st_mode);
    e.is_dir = S_ISDIR(st.st_mode);
    e.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (st.st_mtim.tv_sec >= 0) e.modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    return e;
}

// Blocking: runs on the blocking pool.
DirListing read_local_dir(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw Error(path + ": " + os_error_text(errno));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        throw Error(path + ": " + os_error_text(err));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);

    DirListing listing{path, ssh::local_parent(path), {}};
    int failures = 0;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            if (errno == 0 || ++failures >= kMaxReadFailuresInRow) break;
            continue;
        }
        failures = 0;
        std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        if (auto e = local_entry(fd, path, d->d_name)) listing.entries.push_back(std::move(*e));
    }
    ssh::sort_entries(listing.entries);
    return listing;
}

asio::awaitable<Json> local_list(Args& a) {
    std::string path = a.text("path");
    auto read = [path] { return ssh::to_json(read_local_dir(path)); };
    co_return co_await run_blocking(a.app().runtime(), std::move(read));
}

Json local_home(Args&) {
    auto home = home_dir();
    return home ? utf8_lossy(home->native()) : std::string();
}

}  // namespace

void register_file_commands(CommandTable& t) {
    t.add_async("local_list", local_list);
    t.add_sync("local_home", local_home);
}

}  // namespace vrlq
