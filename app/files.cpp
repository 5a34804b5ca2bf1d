// The files panel's commands: the local pane (local_list, local_home) and the server's pane over
// the session's SFTP client (sftp_*).
#include "app/files.h"

#include "app/app.h"
#include "app/bridge/wire.h"
#include "app/sessions.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/user_paths.h"
#include "ssh/connection.h"
#include "ssh/sftp/file_listing.h"
#include "ssh/sftp/sftp.h"
#include "ssh/sftp/sftp_transfer.h"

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

// One entry read with fstatat on the open directory: the link itself, and for a link whether it
// leads to a folder (which then opens as one).
std::optional<FileEntry> local_entry(int dir_fd, const std::string& dir, const char* raw_name) {
    struct stat st {};
    if (::fstatat(dir_fd, raw_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    FileEntry e;
    e.name = utf8_lossy(raw_name);
    e.path = utf8_lossy(ssh::local_child_path(dir, raw_name));
    e.is_symlink = S_ISLNK(st.st_mode);
    e.is_dir = S_ISDIR(st.st_mode);
    struct stat target {};
    if (e.is_symlink && ::fstatat(dir_fd, raw_name, &target, 0) == 0) e.is_dir = S_ISDIR(target.st_mode);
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

asio::awaitable<JsonText> local_list(Args& a) {
    std::string path = a.path("path");
    auto read = [path] { return JsonText{ssh::to_json_text(read_local_dir(path))}; };
    co_return co_await run_blocking(a.app().runtime(), std::move(read));
}

Json local_home(Args&) {
    auto home = home_dir();
    return home ? utf8_lossy(home->native()) : std::string();
}

// The session's SFTP client, opened on first use and kept for the session's later commands.
// Throws Error with the text the command replies.
asio::awaitable<std::shared_ptr<ssh::SftpClient>> sftp_for_session(App& app, const std::string& id) {
    FileHandles& files = *app.states().files;
    {
        auto g = co_await files.sftp_lock.lock();
        if (auto it = files.sftp.find(id); it != files.sftp.end()) co_return it->second;
    }
    std::string not_open = "session " + id + " is not open";
    auto connection = co_await session_ssh_connection(*app.states().sessions, id, std::move(not_open));
    auto client = co_await ssh::SftpClient::open(std::move(connection));
    {
        auto g = co_await files.sftp_lock.lock();
        files.sftp[id] = client;  // replaces a client another command opened meanwhile
    }
    co_return client;
}

asio::awaitable<Json> sftp_home(Args& a) {
    auto id = a.text("id");
    auto client = co_await sftp_for_session(a.app(), id);
    co_return co_await client->home();
}

// What one listing's reply may take as JSON text: a server may list any number of names, each
// escaped to six times its bytes, and the page receives the listing whole.
constexpr std::size_t kMaxListingReplyBytes = 32u << 20;

asio::awaitable<JsonText> sftp_list(Args& a) {
    auto id = a.text("id");
    auto path = a.path("path");
    auto client = co_await sftp_for_session(a.app(), id);
    DirListing listing{path, ssh::remote_parent(path), {}};
    // Each entry is counted as it arrives, as the reply will write it, so that a listing past the
    // bound stops before it is held.
    std::size_t reply_bytes = json_text(ssh::to_json(listing)).size();
    ssh::SftpClient::NameSink take = [&](ssh::sftp::NameEntry&& n) {
        auto e = ssh::remote_entry(path, n);
        if (!e) return;
        reply_bytes += json_text(ssh::to_json(*e)).size() + 1;  // and its comma
        if (reply_bytes > kMaxListingReplyBytes)
            throw Error("the listing is larger than " + std::to_string(kMaxListingReplyBytes >> 20) +
                        " MiB \u2014 it was stopped");
        listing.entries.push_back(std::move(*e));
    };
    co_await client->list(path, std::move(take));
    // A link to a folder opens as one.
    std::vector<std::string> links;
    std::vector<std::size_t> link_at;
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
        if (!listing.entries[i].is_symlink) continue;
        links.push_back(listing.entries[i].path);
        link_at.push_back(i);
    }
    if (!links.empty()) {
        std::vector<bool> folders = co_await client->lead_to_directories(std::move(links));
        for (std::size_t k = 0; k < link_at.size(); ++k) listing.entries[link_at[k]].is_dir = folders[k];
    }
    ssh::sort_entries(listing.entries);
    co_return JsonText{ssh::to_json_text(std::move(listing), reply_bytes)};
}

// The files panel closed: its listings end, and the session's client is let go (a transfer still
// running keeps it until it ends); the next panel opens another.
asio::awaitable<Json> sftp_release(Args& a) {
    auto files = a.files();
    auto id = a.text("id");
    std::shared_ptr<ssh::SftpClient> client;
    {
        auto g = co_await files->sftp_lock.lock();
        if (auto it = files->sftp.find(id); it != files->sftp.end()) {
            client = std::move(it->second);
            files->sftp.erase(it);
        }
    }
    if (client) client->end_listings();
    co_return nullptr;
}

asio::awaitable<Json> sftp_mkdir(Args& a) {
    auto id = a.text("id");
    auto path = a.path("path");
    auto client = co_await sftp_for_session(a.app(), id);
    co_await client->mkdir(path);
    co_return nullptr;
}

asio::awaitable<Json> sftp_delete(Args& a) {
    auto id = a.text("id");
    auto path = a.path("path");
    bool is_dir = a.flag("isDir");
    auto client = co_await sftp_for_session(a.app(), id);
    if (is_dir)
        co_await client->remove_dir(path);
    else
        co_await client->remove_file(path);
    co_return nullptr;
}

asio::awaitable<Json> sftp_rename(Args& a) {
    auto id = a.text("id");
    auto from = a.path("from");
    auto to = a.path("to");
    auto client = co_await sftp_for_session(a.app(), id);
    co_await client->rename(from, to);
    co_return nullptr;
}

// Progress of one transfer as `sftp_progress` events to the page.
ssh::TransferProgress progress_events(App& app, const std::string& id, const std::string& transfer) {
    return ssh::TransferProgress([&host = app.host(), id, transfer](std::uint64_t done, std::uint64_t total) {
        Json payload = Json::object();
        payload["id"] = id;
        payload["transfer"] = transfer;
        payload["done"] = done;
        payload["total"] = total;
        host.emit(wire::kSftpProgress, std::move(payload));
    });
}

using Copy = asio::awaitable<std::uint64_t> (*)(ssh::SftpClient&, Runtime&, std::string, std::string,
                                                 ssh::TransferProgress&);

// Both transfers: `id`, the source and target paths under their keys, `transfer` (the label of the
// progress events). Replies the bytes in the target.
asio::awaitable<Json> run_transfer(Args& a, std::string_view from_key, std::string_view to_key, Copy copy) {
    auto id = a.text("id");
    auto from = a.path(from_key);
    auto to = a.path(to_key);
    auto transfer = a.text("transfer");
    auto client = co_await sftp_for_session(a.app(), id);
    auto progress = progress_events(a.app(), id, transfer);
    co_return co_await copy(*client, a.app().runtime(), from, to, progress);
}

asio::awaitable<Json> sftp_upload(Args& a) { return run_transfer(a, "local", "remote", ssh::upload); }
asio::awaitable<Json> sftp_download(Args& a) { return run_transfer(a, "remote", "local", ssh::download); }

}  // namespace

void register_file_commands(CommandTable& t) {
    t.add_async_text("local_list", local_list);
    t.add_sync("local_home", local_home);
    t.add_async("sftp_home", sftp_home);
    t.add_async_text("sftp_list", sftp_list);
    t.add_async("sftp_release", sftp_release);
    t.add_async("sftp_mkdir", sftp_mkdir);
    t.add_async("sftp_delete", sftp_delete);
    t.add_async("sftp_rename", sftp_rename);
    t.add_async("sftp_upload", sftp_upload);
    t.add_async("sftp_download", sftp_download);
}

}  // namespace vrlq
