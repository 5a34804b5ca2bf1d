// Reading and changing one settings layer at a time, the schema the settings page is built
// from, and the look of a terminal tab.
#include "app/bridge/args.h"
#include "app/inventory_commands.h"
#include "app/scope.h"
#include "core/json_read.h"
#include "store/inventory.h"


namespace vrlq {

namespace {

// Gives only what this scope sets itself, without inherited values; resolve_scope gives the merged
// result. Groups and hosts are found by `id`, shells by `shell_id`.
Profile read_own_layer(store::Database& db, const Scope& s) {
    switch (s.kind) {
        case Scope::Kind::Global: return store::read_global_profile(db);
        case Scope::Kind::Group: return store::read_group_profile(db, s.id);
        case Scope::Kind::Host: return store::read_host_profile(db, s.id);
        case Scope::Kind::Shell: return store::read_shell_profile(db, s.shell_id);
    }
    fail_fast("settings scope", "unknown scope kind");
}

// How many settings the scope's stored layer sets, without requiring that it can be read.
std::uint64_t count_own_layer(store::Database& db, const Scope& s) {
    // Works on the stored text and not on a parsed Profile, and a layer that was never stored
    // counts as 0.
    auto count = [](const std::optional<std::string>& text) { return text ? count_stored_settings(*text) : 0; };
    switch (s.kind) {
        case Scope::Kind::Global: return count(store::stored_global_layer(db));
        case Scope::Kind::Group: return count(store::stored_group_layer(db, s.id));
        case Scope::Kind::Host: return count(store::stored_host_layer(db, s.id));
        case Scope::Kind::Shell: return count(store::stored_shell_layer(db, s.shell_id));
    }
    fail_fast("settings scope", "unknown scope kind");
}

void write_own_layer(store::Database& db, const Scope& s, const Profile& p) {
    switch (s.kind) {
        case Scope::Kind::Global: return store::write_global_profile(db, p);
        case Scope::Kind::Group: return store::write_group_profile(db, s.id, p);
        case Scope::Kind::Host: return store::write_host_profile(db, s.id, p);
        case Scope::Kind::Shell: return store::write_shell_profile(db, s.shell_id, p);
    }
}

// The effective settings of a scope, as opposed to the layer read by read_own_layer. The kinds
// must be kept in step across these four switches.
ResolvedProfile resolve_scope(store::Database& db, const Scope& s) {
    switch (s.kind) {
        case Scope::Kind::Global: return store::resolve_global_profile(db);
        case Scope::Kind::Group: return store::resolve_group_profile(db, s.id);
        case Scope::Kind::Host: return store::resolve_host_profile(db, s.id);
        case Scope::Kind::Shell: return store::resolve_shell_profile(db, s.shell_id);
    }
    fail_fast("settings scope", "unknown scope kind");
}

// Both reads are made under one lock, so the list of own keys matches the resolved values it is
// shown with.
asio::awaitable<Json> settings_read(Args& a) {
    auto db = a.db();
    auto scope = a.record<Scope>("scope");
    auto guard = co_await db->lock.lock();
    ResolvedProfile resolved = resolve_scope(db->conn, scope);
    Profile own = read_own_layer(db->conn, scope);
    Json resolved_json = resolved_profile_to_json(resolved);
    // Copied out before `resolved_json` is moved into the reply; the origins therefore appear both
    // inside `resolved` and beside it.
    Json origins = resolved_json["origins"];
    Json reply = Json::object();
    reply["resolved"] = std::move(resolved_json);
    reply["origins"] = std::move(origins);
    reply["own"] = list_set_keys(own);
    co_return reply;
}

asio::awaitable<Json> settings_write(Args& a) {
    auto db = a.db();
    auto scope = a.record<Scope>("scope");
    auto key = a.text("key");
    auto value = a.opt_json("value");
    auto guard = co_await db->lock.lock();
    // The whole layer is read, changed in one key and written back, so these steps share one
    // transaction; otherwise two changes to different keys could undo each other. If setting the
    // key throws, the write is not reached.
    store::immediate_transaction(db->conn, [&] {
        Profile layer = read_own_layer(db->conn, scope);
        set_profile_key(layer, key, value);
        write_own_layer(db->conn, scope, layer);
    });
    co_return nullptr;
}

asio::awaitable<Json> settings_reset_all(Args& a) {
    auto db = a.db();
    auto scope = a.record<Scope>("scope");
    auto guard = co_await db->lock.lock();
    // The layer is cleared without being read as settings, so that one another tool stored badly
    // can still be repaired from here.
    std::uint64_t count = store::immediate_transaction(db->conn, [&] {
        // Must come before the write, which replaces the layer with an empty one. The count is the
        // command's answer: how many settings were cleared.
        std::uint64_t set = count_own_layer(db->conn, scope);
        write_own_layer(db->conn, scope, Profile{});
        return set;
    });
    co_return count;
}

Json settings_schema(Args&) {
    // Built on the first call and kept; each caller gets a copy. Initialisation of a local static
    // is thread-safe, so concurrent first calls build it once.
    static const Json schema = settings_schema_json();  // the table and defaults never change
    return schema;
}

// Drops each underscore and capitalises the letter after it: `font_size` becomes `fontSize`. A
// digit after an underscore is kept as it is and uses up the capital, so `a_1b` becomes `a1b`.
std::string camel_case(std::string_view key) {
    std::string out;
    bool upper = false;
    for (char c : key) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return out;
}

asio::awaitable<Json> appearance_get(Args& a) {
    auto db = a.db();
    auto scope = a.record<Scope>("scope");
    auto guard = co_await db->lock.lock();
    // Resolved values are used, so settings inherited from other layers count towards the look as
    // well.
    ResolvedProfile r = resolve_scope(db->conn, scope);
    // Each setting of the look travels under the camelCase form of its key.
    Json look = Json::object();
    for (std::string_view key : kLookKeys) {
        // The result is used without a check, so each name in kLookKeys must be a known profile
        // key.
        std::size_t index = *match_profile_key(key);
        look[camel_case(key)] = resolved_value_json(r, index);
    }
    co_return look;
}

}  // namespace

void register_settings_commands(CommandTable& t) {
    t.add_async("settings_read", settings_read);
    t.add_async("settings_write", settings_write);
    t.add_async("settings_reset_all", settings_reset_all);
    // The schema needs no database and so no lock to wait for, which is why it alone is registered
    // as sync.
    t.add_sync("settings_schema", settings_schema);
    t.add_async("appearance_get", appearance_get);
}

}  // namespace vrlq
