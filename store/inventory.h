#pragma once
// The host tree and the settings layers in "inventory.db". Every function takes the connection
// that the caller has already locked, runs plain statements (no transaction of its own: a caller
// that reads and then writes wraps both in immediate_transaction) and
// throws vrlq::Error with SQLite's words, "Query returned no rows" for a missing row, or the
// layer reader's message for a malformed stored layer.
#include "core/json.h"
#include "proto/profile.h"
#include "store/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrlq::store {

// A group chain is followed through at most this many ancestors.
inline constexpr int kMaxGroupDepth = 64;
inline constexpr const char* kGroupTooDeep = "group hierarchy is cyclic or deeper than 64";

// The editable fields of a host as the page sends them (object or array form).
struct HostDraft {
    std::optional<std::int64_t> group_id;
    std::string label;
    std::string hostname;
    std::uint16_t port = 22;
    std::string protocol = "ssh";
    std::string username;

    static HostDraft read(const Json& v);  // throws ReadError
};

// A stored host as listed.
struct HostRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> group_id;
    std::string label;
    std::string hostname;
    std::uint16_t port = 0;
    std::string protocol;
    std::string username;

    // {"id", "group_id", "label", "hostname", "port", "protocol", "username"} in that order.
    Json to_json() const;
};

struct GroupRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> parent_id;
    std::string name;
};

// Maps a row whose columns are id, group_id, label, hostname, port, protocol, username.
// The port keeps its low 16 bits.
HostRow host_row_from_sql(const Statement& row);

// One host by id ("Query returned no rows" when there is none).
HostRow read_host(Database& db, std::int64_t host_id);

// Sets the member "hosts" of a reply: the host records in the order given.
void write_hosts_field(Json& reply, const std::vector<HostRow>& hosts);

std::vector<HostRow> list_hosts(Database& db);    // by label, byte order
std::vector<GroupRow> list_groups(Database& db);  // by name, byte order
std::int64_t insert_host(Database& db, const HostDraft& draft, const Profile& profile);
std::int64_t insert_group(Database& db, std::optional<std::int64_t> parent_id, std::string_view name,
                          const Profile& profile);

// Row changes of the host tree; "no host with id {id}" / "no group with id {id}" when no row
// matched. A host's settings layer is not touched by update_host.
void update_host(Database& db, std::int64_t host_id, const HostDraft& draft);
void delete_host(Database& db, std::int64_t host_id);
void update_group(Database& db, std::int64_t group_id, std::optional<std::int64_t> parent_id, std::string_view name);
void delete_group(Database& db, std::int64_t group_id);  // sub-groups go with it; their hosts stay, ungrouped
// A group's parent (none at top level); "Query returned no rows" for a missing group.
std::optional<std::int64_t> read_group_parent(Database& db, std::int64_t group_id);
// How many levels of sub-groups lie below a group: 0 without sub-groups; counts stop past
// kMaxGroupDepth, so a cycle below the group ends too.
int subgroup_levels(Database& db, std::int64_t group_id);

// Own layers. The host and group reads fail for a missing row; the global and shell layers
// read as empty when their row does not exist.
Profile read_host_profile(Database& db, std::int64_t host_id);
Profile read_group_profile(Database& db, std::int64_t group_id);
Profile read_global_profile(Database& db);
Profile read_shell_profile(Database& db, std::string_view shell_id);

// The same layers as stored text, not read as settings; none for a missing global or shell row.
std::string stored_host_layer(Database& db, std::int64_t host_id);
std::string stored_group_layer(Database& db, std::int64_t group_id);
std::optional<std::string> stored_global_layer(Database& db);
std::optional<std::string> stored_shell_layer(Database& db, std::string_view shell_id);

// "no host with id {id}" / "no group with id {id}" when no row changed.
void write_host_profile(Database& db, std::int64_t host_id, const Profile& p);
void write_group_profile(Database& db, std::int64_t group_id, const Profile& p);
// Upserts into app_setting ("shell_profile:{id}" / "global_profile").
void write_shell_profile(Database& db, std::string_view shell_id, const Profile& p);
void write_global_profile(Database& db, const Profile& p);

// The layers of a group and its ancestors, root first and the group last; empty for none.
std::vector<Profile> load_group_chain(Database& db, std::optional<std::int64_t> group_id);

// Resolved settings of a scope: defaults, global, then the group chain from the root down,
// then the host. A local shell has defaults, global, then its own layer (origin Host).
ResolvedProfile resolve_global_profile(Database& db);
ResolvedProfile resolve_group_profile(Database& db, std::int64_t group_id);
ResolvedProfile resolve_host_profile(Database& db, std::int64_t host_id);
ResolvedProfile resolve_shell_profile(Database& db, std::string_view shell_id);

}  // namespace vrlq::store
