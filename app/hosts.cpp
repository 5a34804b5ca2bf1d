// The inventory database and the host tree's commands.
#include "app/app.h"
#include "app/inventory_commands.h"
#include "app/inventory_db.h"
#include "app/paths.h"
#include "core/host_name.h"
#include "core/text.h"
#include "core/user_paths.h"
#include "store/import.h"
#include "store/inventory.h"
#include "store/putty.h"
#include "store/schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace vrlq {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

store::Database open_prepared(const std::string& path) {
    store::Database db(path, kOpenFlags);
    db.exec("PRAGMA foreign_keys = ON;");
    store::create_schema(db);
    return db;
}

// A new database file is the user's alone; SQLite gives its journals the file's mode. An
// existing file is left as it is, and any other failure is left for SQLite to report.
void create_private_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    fchmod(fd, 0600);
    ::close(fd);
}

std::string open_file_database(std::optional<store::Database>& out) {
    std::filesystem::path dir;
    try {
        dir = app_data_dir();
    } catch (const Error& e) {
        return e.what();
    }
    std::error_code ec;
    create_private_directories(dir, ec);
    if (ec) return os_error_text(ec.value());
    auto path = dir / "inventory.db";
    create_private_file(path);
    // SQLite writes through a link: one to a device or a FIFO (or such a node in the file's place)
    // would take the database's pages, so the hosts stay in memory instead (a folder SQLite
    // refuses itself).
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return "`" + path.string() + "` is not a regular file";
    try {
        out.emplace(open_prepared(path.string()));
    } catch (const Error& e) {
        return e.what();
    }
    return {};
}

}  // namespace

InventoryOpen open_inventory_db() {
    std::optional<store::Database> file;
    std::string failure = open_file_database(file);
    if (file) return {std::move(*file), std::nullopt};
    try {
        return {open_prepared(":memory:"), failure};
    } catch (const Error& e) {
        fail_fast("in-memory schema", e.what());
    }
}

namespace {

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json opt_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(); }

bool blank(const std::string& s) { return trim_space(s).empty(); }

asio::awaitable<Json> tree_load(Args& a) {
    auto db = a.db();
    auto guard = co_await db->lock.lock();
    Json groups = Json::array();
    for (const store::GroupRow& g : store::list_groups(db->conn)) {
        // A group's accent is what it inherits as well as what it sets itself.
        ResolvedProfile r = store::resolve_group_profile(db->conn, g.id);
        Json j = Json::object();
        j["id"] = g.id;
        j["parent_id"] = opt_json(g.parent_id);
        j["name"] = g.name;
        j["tab_color"] = opt_json(r.tab_color);
        j["status_flag"] = opt_json(r.status_flag);
        groups.push_back(std::move(j));
    }
    Json reply = Json::object();
    reply["groups"] = std::move(groups);
    store::write_hosts_field(reply, store::list_hosts(db->conn));
    reply["warning"] = db->warning ? Json("Saved hosts are not being written to disk: " + *db->warning) : Json();
    co_return reply;
}

// A host's name must show as itself; an SSH host's name is also written to known_hosts, where it
// must name that one server.
void check_host_name(const store::HostDraft& d) {
    if (auto problem = shown_host_name_problem(d.hostname)) throw Error(*problem);
    if (d.protocol != "ssh") return;
    if (auto problem = known_hosts_name_problem(d.hostname)) throw Error(*problem);
}

asio::awaitable<Json> host_add(Args& a) {
    auto db = a.db();
    auto draft = a.record<store::HostDraft>("draft");
    check_host_name(draft);
    auto guard = co_await db->lock.lock();
    co_return store::insert_host(db->conn, draft, Profile{});
}

asio::awaitable<Json> host_update(Args& a) {
    auto db = a.db();
    auto id = a.integer("id");
    auto draft = a.record<store::HostDraft>("draft");
    check_host_name(draft);
    auto guard = co_await db->lock.lock();
    store::update_host(db->conn, id, draft);
    co_return nullptr;
}

asio::awaitable<Json> host_delete(Args& a) {
    auto db = a.db();
    auto id = a.integer("id");
    auto guard = co_await db->lock.lock();
    store::delete_host(db->conn, id);
    co_return nullptr;
}

// The number of groups from `start` up to the top, `start` included: the ancestors a group
// placed in `start` has. Refuses when the walk meets `moving` (a group moved under one of its own
// sub-groups) or would pass the depth limit; "Query returned no rows" when a group on the way
// does not exist.
int ancestors_within(store::Database& db, std::int64_t start, std::optional<std::int64_t> moving) {
    std::int64_t current = start;
    for (int read = 0;; ++read) {
        if (current == moving) throw Error("cannot move a group inside one of its own children");
        if (read == store::kMaxGroupDepth) throw Error(store::kGroupTooDeep);
        auto parent = store::read_group_parent(db, current);
        if (!parent) return read + 1;
        current = *parent;
    }
}

asio::awaitable<Json> group_add(Args& a) {
    auto db = a.db();
    auto parent = a.opt_integer("parentId");
    auto name = a.text("name");
    auto guard = co_await db->lock.lock();
    std::int64_t added = store::immediate_transaction(db->conn, [&] {
        // A group deeper than the limit could never be resolved, and the tree holding it not loaded.
        if (parent) {
            try {
                ancestors_within(db->conn, *parent, std::nullopt);
            } catch (const Error& e) {
                if (e.what() != std::string_view(store::kNoRows)) throw;
                // A parent that does not exist: the insert reports the broken reference.
            }
        }
        return store::insert_group(db->conn, parent, name, Profile{});
    });
    co_return added;
}

asio::awaitable<Json> group_update(Args& a) {
    auto db = a.db();
    auto id = a.integer("id");
    auto parent = a.opt_integer("parentId");
    auto name = a.text("name");
    auto guard = co_await db->lock.lock();
    store::immediate_transaction(db->conn, [&] {
        if (parent) {
            if (*parent == id) throw Error("a group cannot be its own parent");
            // Its sub-groups move with it: the deepest of them must stay within the limit too.
            int ancestors = ancestors_within(db->conn, *parent, id);
            if (ancestors + store::subgroup_levels(db->conn, id) > store::kMaxGroupDepth)
                throw Error(store::kGroupTooDeep);
        }
        store::update_group(db->conn, id, parent, name);
    });
    co_return nullptr;
}

asio::awaitable<Json> group_delete(Args& a) {
    auto db = a.db();
    auto id = a.integer("id");
    auto guard = co_await db->lock.lock();
    store::delete_group(db->conn, id);
    co_return nullptr;
}

asio::awaitable<Json> group_set_accent(Args& a) {
    auto db = a.db();
    auto id = a.integer("id");
    auto tab_color = a.opt_text("tabColor");
    auto status_flag = a.opt_text("statusFlag");
    auto guard = co_await db->lock.lock();
    store::immediate_transaction(db->conn, [&] {
        Profile layer = store::read_group_profile(db->conn, id);
        layer.tab_color = tab_color;
        layer.status_flag = status_flag;
        store::write_group_profile(db->conn, id, layer);
    });
    co_return nullptr;
}

asio::awaitable<Json> host_auth(Args& a) {
    auto db = a.db();
    auto id = a.integer("id");
    auto guard = co_await db->lock.lock();
    ResolvedProfile r = store::resolve_host_profile(db->conn, id);
    Profile own = store::read_host_profile(db->conn, id);
    Json reply = Json::object();
    reply["method"] = r.auth_method;
    reply["keyFile"] = opt_json(r.key_file);
    reply["inherited"] = !own.auth_method && !own.key_file;
    co_return reply;
}

asio::awaitable<Json> host_set_auth(Args& a) {
    auto db = a.db();
    auto id = a.integer("id");
    auto method = a.opt_text("method");
    auto key_file = a.opt_path("keyFile");
    auto guard = co_await db->lock.lock();
    store::immediate_transaction(db->conn, [&] {
        Profile layer = store::read_host_profile(db->conn, id);
        layer.auth_method = method;
        layer.key_file = key_file && !blank(*key_file) ? key_file : std::nullopt;  // stored as given
        store::write_host_profile(db->conn, id, layer);
    });
    co_return nullptr;
}

// Hosts found in another program's files, read on the blocking pool before the database is locked.
struct ImportScan {
    store::ImportReport report;
    std::vector<store::ImportedHost> hosts;
};

constexpr const char* kNoHome = "cannot find the home directory — set `HOME`";

ImportScan scan_putty_sessions() {
    auto dir = putty_sessions_dir();
    if (!dir) throw Error(kNoHome);
    ImportScan scan;
    scan.report.path = store::path_text(*dir);
    auto sessions = store::read_putty_sessions(*dir);
    if (!sessions) {
        scan.report.missing = true;
        return scan;
    }
    for (const store::PuttySession& s : *sessions)
        if (auto h = store::putty_session_to_host(s, scan.report.left_out)) scan.hosts.push_back(std::move(*h));
    return scan;
}

ImportScan scan_ssh_config() {
    auto home = home_dir();
    if (!home) throw Error(kNoHome);
    std::filesystem::path config = *home / ".ssh" / "config";
    ImportScan scan;
    scan.report.path = store::path_text(config);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(config, ec)) {
        scan.report.missing = true;
        return scan;
    }
    scan.hosts = store::read_ssh_config(config, *home);
    return scan;
}

// A source that is missing changes nothing; otherwise its group is found or made, even when the
// source held no usable host, and the hosts are merged in one transaction.
asio::awaitable<Json> run_import(Args& a, ImportScan (*scan)(), const char* default_group) {
    auto db = a.db();
    std::string group = a.opt_text("groupName").value_or(default_group);
    ImportScan found = co_await run_blocking(a.app().runtime(), scan);
    if (!found.report.missing) {
        auto guard = co_await db->lock.lock();
        store::store_imported_hosts(db->conn, group, found.hosts, found.report);
    }
    co_return found.report.to_json();
}

asio::awaitable<Json> putty_import(Args& a) { co_return co_await run_import(a, scan_putty_sessions, "PuTTY"); }

asio::awaitable<Json> ssh_config_import(Args& a) { co_return co_await run_import(a, scan_ssh_config, "SSH config"); }

}  // namespace

void register_host_commands(CommandTable& t) {
    t.add_async("tree_load", tree_load);
    t.add_async("host_add", host_add);
    t.add_async("host_update", host_update);
    t.add_async("host_delete", host_delete);
    t.add_async("group_add", group_add);
    t.add_async("group_update", group_update);
    t.add_async("group_delete", group_delete);
    t.add_async("group_set_accent", group_set_accent);
    t.add_async("host_set_auth", host_set_auth);
    t.add_async("host_auth", host_auth);
    t.add_async("putty_import", putty_import);
    t.add_async("ssh_config_import", ssh_config_import);
}

}  // namespace vrlq
