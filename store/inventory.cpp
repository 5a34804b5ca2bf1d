/*
 * Reads and writes hosts, groups and settings layers in SQLite, and combines the layers into
 * resolved settings. Host and group layers sit in the profile_json column of their own row, while
 * the global and shell layers are app_setting rows that may be absent. Stored text passes through
 * parse_profile on the way in and profile_to_json on the way out. The resolve functions line the
 * parsed layers up from the widest scope to the narrowest and hand them to resolve_profile in that
 * order. Nothing is kept between calls except what the connection holds.
 */
#include "store/inventory.h"

#include "core/json_read.h"

#include <algorithm>

namespace vrlq::store {

namespace {

constexpr std::string_view kShellPrefix = "shell_profile:";

// The id "bash" becomes "shell_profile:bash". The prefix also keeps a shell id from ever meeting
// the key of the global layer in the same table.
std::string shell_key(std::string_view shell_id) {
    std::string key(kShellPrefix);
    key += shell_id;
    return key;
}

// The text of a layer in app_setting: none when there is no row; a database failure or a value
// that is not text fails like any other read.
std::optional<std::string> setting_layer_text(Database& db, const std::string& key) {
    auto st = db.prepare("SELECT value FROM app_setting WHERE key = ?1");
    st.bind(1, std::string_view(key));
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

// Only a missing row gives the default Profile. A row that exists is parsed even when its text is
// malformed, so damage is reported and not taken for "no settings".
Profile parse_optional_layer(const std::optional<std::string>& text) {
    return text ? parse_profile(*text) : Profile{};
}

// write_global_profile spells this key out inside its SQL, so the two must change together.
constexpr const char* kGlobalKey = "global_profile";

// Must directly follow the statement it checks, because SQLite's change count belongs to the
// latest insert, update or delete. An UPDATE counts the rows it matched, so saving unchanged
// values still counts as 1 and does not throw.
void expect_changed(Database& db, const char* what, std::int64_t id) {
    if (db.changes() == 0) throw Error(std::string("no ") + what + " with id " + std::to_string(id));
}

// The own layer of a host or group row, as stored.
std::string row_layer_text(Database& db, const char* sql, std::int64_t id) {
    auto st = db.prepare(sql);
    st.bind(1, id).one();
    return st.text(0);
}

// `sql` must take the layer text as ?1 and the row id as ?2; `what` is the noun for the error
// message.
void write_row_layer(Database& db, const char* sql, const char* what, std::int64_t id, const Profile& p) {
    db.prepare(sql).bind(1, std::string_view(profile_to_json(p))).bind(2, id).run();
    expect_changed(db, what, id);
}

}  // namespace

HostDraft HostDraft::read(const Json& v) {
    RecordReader r(v, "HostDraft", {"group_id", "label", "hostname", "port", "protocol", "username"});
    HostDraft d;
    d.group_id = r.optional("group_id", read_i64);
    d.label = r.required("label", read_string);
    d.hostname = r.required("hostname", read_string);
    // The port has to be sent, although the struct starts at 22; only protocol and username fall
    // back to a default here.
    d.port = r.required("port", read_u16);
    d.protocol = r.or_default("protocol", read_string, std::string("ssh"));
    d.username = r.or_default("username", read_string, std::string());
    return d;
}

Json HostRow::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    // An ungrouped host keeps the key with an empty Json value, so the record has the same seven
    // members either way.
    j["group_id"] = group_id ? Json(*group_id) : Json();
    j["label"] = label;
    j["hostname"] = hostname;
    j["port"] = port;
    j["protocol"] = protocol;
    j["username"] = username;
    return j;
}

void write_hosts_field(Json& reply, const std::vector<HostRow>& hosts) {
    Json list = Json::array();
    for (const HostRow& h : hosts) list.push_back(h.to_json());
    reply["hosts"] = std::move(list);
}

// Columns are read by position, so a SELECT feeding this function must keep the order used in
// read_host and list_hosts.
HostRow host_row_from_sql(const Statement& row) {
    HostRow h;
    h.id = row.integer(0);
    h.group_id = row.opt_integer(1);
    h.label = row.text(2);
    h.hostname = row.text(3);
    // The cast wraps instead of failing: a stored 65558 reads as 22 and -1 as 65535.
    h.port = static_cast<std::uint16_t>(row.integer(4));  // another tool may have stored any number
    h.protocol = row.text(5);
    h.username = row.text(6);
    return h;
}

HostRow read_host(Database& db, std::int64_t host_id) {
    auto st = db.prepare("SELECT id, group_id, label, hostname, port, protocol, username FROM host WHERE id = ?1");
    st.bind(1, host_id).one();
    return host_row_from_sql(st);
}

std::vector<HostRow> list_hosts(Database& db) {
    auto st = db.prepare("SELECT id, group_id, label, hostname, port, protocol, username\nFROM host ORDER BY label");
    std::vector<HostRow> out;
    while (st.step()) out.push_back(host_row_from_sql(st));
    return out;
}

std::vector<GroupRow> list_groups(Database& db) {
    auto st = db.prepare("SELECT id, parent_id, name FROM host_group ORDER BY name");
    std::vector<GroupRow> out;
    while (st.step()) out.push_back({st.integer(0), st.opt_integer(1), st.text(2)});
    return out;
}

// A host draft's fields as parameters ?1 to ?6, in column order.
static Statement& bind_draft(Statement& st, const HostDraft& d) {
    // Parameter ?7 is left to the caller: insert_host puts the profile text there, update_host the
    // row id. Both statements therefore have to number their first six columns alike.
    return st.bind(1, d.group_id)
        .bind(2, std::string_view(d.label))
        .bind(3, std::string_view(d.hostname))
        .bind(4, std::int64_t{d.port})
        .bind(5, std::string_view(d.protocol))
        .bind(6, std::string_view(d.username));
}

std::int64_t insert_host(Database& db, const HostDraft& d, const Profile& profile) {
    auto st = db.prepare(
        "INSERT INTO host (group_id, label, hostname, port, protocol, username, profile_json)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    bind_draft(st, d).bind(7, std::string_view(profile_to_json(profile))).run();
    // host.id is an INTEGER PRIMARY KEY, which SQLite makes an alias of the rowid, so this is the
    // new host's id. It has to be read before another insert on the connection.
    return db.last_insert_rowid();
}

std::int64_t insert_group(Database& db, std::optional<std::int64_t> parent_id, std::string_view name,
                          const Profile& profile) {
    auto st = db.prepare("INSERT INTO host_group (parent_id, name, profile_json) VALUES (?1, ?2, ?3)");
    st.bind(1, parent_id).bind(2, name).bind(3, std::string_view(profile_to_json(profile))).run();
    return db.last_insert_rowid();
}

void update_host(Database& db, std::int64_t host_id, const HostDraft& d) {
    auto st = db.prepare(
        "UPDATE host SET group_id = ?1, label = ?2, hostname = ?3, port = ?4,\n"
        "protocol = ?5, username = ?6\n"
        "WHERE id = ?7");
    bind_draft(st, d).bind(7, host_id).run();
    expect_changed(db, "host", host_id);
}

void delete_host(Database& db, std::int64_t host_id) {
    db.prepare("DELETE FROM host WHERE id = ?1").bind(1, host_id).run();
    expect_changed(db, "host", host_id);
}

// Both fields are overwritten, so a caller that only renames must pass the current parent again,
// and none moves the group to the top level. Cycles and depth are not checked here;
// read_group_parent and subgroup_levels supply the facts for such a check.
void update_group(Database& db, std::int64_t group_id, std::optional<std::int64_t> parent_id, std::string_view name) {
    db.prepare("UPDATE host_group SET parent_id = ?1, name = ?2 WHERE id = ?3")
        .bind(1, parent_id)
        .bind(2, name)
        .bind(3, group_id)
        .run();
    expect_changed(db, "group", group_id);
}

// The fate of sub-groups and hosts is decided by the foreign key clauses in the schema, not by
// this statement. SQLite leaves rows changed by those clauses out of the change count, so the
// check below sees the group's own row alone.
void delete_group(Database& db, std::int64_t group_id) {
    db.prepare("DELETE FROM host_group WHERE id = ?1").bind(1, group_id).run();
    expect_changed(db, "group", group_id);
}

std::optional<std::int64_t> read_group_parent(Database& db, std::int64_t group_id) {
    auto st = db.prepare("SELECT parent_id FROM host_group WHERE id = ?1");
    st.bind(1, group_id).one();
    return st.opt_integer(0);
}

// Direct children are level 1, their children level 2, and the deepest level found is the answer.
// A row is extended only while its level is at most 64, so the largest result is 65, which tells
// "too deep or cyclic" apart from exactly 64. UNION ALL drops no repeated rows, so this bound is
// what ends the recursion in a cycle.
int subgroup_levels(Database& db, std::int64_t group_id) {
    auto st = db.prepare(
        "WITH RECURSIVE below(id, level) AS (\n"
        "  SELECT id, 1 FROM host_group WHERE parent_id = ?1\n"
        "  UNION ALL\n"
        "  SELECT g.id, b.level + 1 FROM host_group g JOIN below b ON g.parent_id = b.id WHERE b.level <= ?2)\n"
        "SELECT coalesce(max(level), 0) FROM below");
    st.bind(1, group_id).bind(2, std::int64_t{kMaxGroupDepth}).one();
    return static_cast<int>(st.integer(0));
}

// The text is not parsed, so a malformed layer can still be fetched here when read_host_profile
// throws on it.
std::string stored_host_layer(Database& db, std::int64_t host_id) {
    return row_layer_text(db, "SELECT profile_json FROM host WHERE id = ?1", host_id);
}

std::string stored_group_layer(Database& db, std::int64_t group_id) {
    return row_layer_text(db, "SELECT profile_json FROM host_group WHERE id = ?1", group_id);
}

std::optional<std::string> stored_global_layer(Database& db) { return setting_layer_text(db, kGlobalKey); }

std::optional<std::string> stored_shell_layer(Database& db, std::string_view shell_id) {
    return setting_layer_text(db, shell_key(shell_id));
}

Profile read_host_profile(Database& db, std::int64_t host_id) { return parse_profile(stored_host_layer(db, host_id)); }

Profile read_group_profile(Database& db, std::int64_t group_id) {
    return parse_profile(stored_group_layer(db, group_id));
}

Profile read_global_profile(Database& db) { return parse_optional_layer(stored_global_layer(db)); }

Profile read_shell_profile(Database& db, std::string_view shell_id) {
    return parse_optional_layer(stored_shell_layer(db, shell_id));
}

void write_host_profile(Database& db, std::int64_t host_id, const Profile& p) {
    write_row_layer(db, "UPDATE host SET profile_json = ?1 WHERE id = ?2", "host", host_id, p);
}

void write_group_profile(Database& db, std::int64_t group_id, const Profile& p) {
    write_row_layer(db, "UPDATE host_group SET profile_json = ?1 WHERE id = ?2", "group", group_id, p);
}

// The upsert relies on app_setting.key being the primary key. It creates the row on the first save
// and replaces the value afterwards, so there is no "no row changed" case to check.
void write_shell_profile(Database& db, std::string_view shell_id, const Profile& p) {
    db.prepare(
          "INSERT INTO app_setting (key, value) VALUES (?1, ?2)\n"
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind(1, std::string_view(shell_key(shell_id)))
        .bind(2, std::string_view(profile_to_json(p)))
        .run();
}

void write_global_profile(Database& db, const Profile& p) {
    db.prepare(
          "INSERT INTO app_setting (key, value) VALUES ('global_profile', ?1)\n"
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind(1, std::string_view(profile_to_json(p)))
        .run();
}

std::vector<Profile> load_group_chain(Database& db, std::optional<std::int64_t> group_id) {
    // Filled from the group upwards, one query per level, then reversed into root-first order. For
    // a group C in B in A it collects C, B, A and returns A, B, C.
    std::vector<Profile> chain;
    std::optional<std::int64_t> current = group_id;
    while (current) {
        // The group and at most kMaxGroupDepth ancestors; the count alone also ends a cycle.
        if (chain.size() > static_cast<std::size_t>(kMaxGroupDepth)) throw Error(kGroupTooDeep);
        // A parent id without a row makes one() throw, so a broken chain is an error and not a
        // shorter chain.
        auto st = db.prepare("SELECT parent_id, profile_json FROM host_group WHERE id = ?1");
        st.bind(1, *current).one();
        current = st.opt_integer(0);
        chain.push_back(parse_profile(st.text(1)));
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

namespace {

// `own` is null for scopes without a layer of their own. `groups` must already be root first,
// since the layers are passed on in the order given.
ResolvedProfile resolve_with(const Profile& global, const std::vector<Profile>& groups, const Profile* own) {
    std::vector<ProfileLayer> layers;
    layers.push_back({ProfileOrigin::Global, global});
    for (const Profile& g : groups) layers.push_back({ProfileOrigin::Group, g});
    if (own) layers.push_back({ProfileOrigin::Host, *own});
    return resolve_profile(layers);
}

}  // namespace

ResolvedProfile resolve_global_profile(Database& db) { return resolve_with(read_global_profile(db), {}, nullptr); }

ResolvedProfile resolve_group_profile(Database& db, std::int64_t group_id) {
    auto chain = load_group_chain(db, group_id);
    auto global = read_global_profile(db);
    return resolve_with(global, chain, nullptr);
}

// The host row comes first, so a missing host fails before any layer is parsed. Its own text is
// parsed last: if several layers are malformed, the error names the nearest group's problem first,
// then the ancestors', the global layer's and finally the host's.
ResolvedProfile resolve_host_profile(Database& db, std::int64_t host_id) {
    auto st = db.prepare("SELECT group_id, profile_json FROM host WHERE id = ?1");
    st.bind(1, host_id).one();
    auto group_id = st.opt_integer(0);
    std::string own_text = st.text(1);
    auto chain = load_group_chain(db, group_id);
    auto global = read_global_profile(db);
    Profile own = parse_profile(own_text);
    return resolve_with(global, chain, &own);
}

ResolvedProfile resolve_shell_profile(Database& db, std::string_view shell_id) {
    auto global = read_global_profile(db);
    Profile own = read_shell_profile(db, shell_id);
    // The shell's layer takes the Host place with no groups between, so it meets the global layer
    // directly.
    return resolve_with(global, {}, &own);
}

}  // namespace vrlq::store
