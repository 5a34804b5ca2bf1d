// Snippets and their variables, playbooks and trigger rules: the commands of the page's panels.
// Each command holds the db lock for its whole work; a read followed by a write (a new row's
// position, a move, a rename) is one immediate transaction, so a second running copy of the
// program cannot slip a write in between.
#include "app/app.h"
#include "app/inventory_commands.h"
#include "app/inventory_db.h"
#include "store/snippets.h"

namespace vrlq {

namespace {

// Works for a row type that has to_json(), and keeps the order in which the store returned the
// rows.
template <class Row>
Json json_list(const std::vector<Row>& rows) {
    // Json::array() makes an empty table reply [] rather than null, so the page gets a list in
    // either case.
    Json list = Json::array();
    for (const Row& r : rows) list.push_back(r.to_json());
    return list;
}

// ---- snippets ---------------------------------------------------------------------------------

asio::awaitable<Json> snippets_list(Args& a) {
    auto db = a.db();
    // db is declared before guard, and locals are destroyed in reverse order, so the lock is
    // released while db still holds its owner.
    auto guard = co_await db->lock.lock();
    co_return json_list(store::list_snippets(db->conn));
}

asio::awaitable<Json> snippet_add(Args& a) {
    auto db = a.db();
    // The draft is read before the wait for the lock, so no other command waits while the
    // arguments are unpacked.
    auto draft = a.record<store::SnippetDraft>("draft");
    auto guard = co_await db->lock.lock();
    // The lambda is plain code without a co_await, so this coroutine cannot suspend while the
    // transaction is open. What insert_snippet returns passes through immediate_transaction and
    // becomes the reply.
    co_return store::immediate_transaction(db->conn, [&] { return store::insert_snippet(db->conn, draft); });
}

asio::awaitable<Json> snippet_update(Args& a) {
    auto db = a.db();
    auto id = a.integer("id");
    auto draft = a.record<store::SnippetDraft>("draft");
    auto guard = co_await db->lock.lock();
    // Nothing read earlier in this command feeds the write, so it runs under the lock without
    // immediate_transaction.
    store::update_snippet(db->conn, id, draft);
    co_return nullptr;
}

asio::awaitable<Json> snippet_delete(Args& a) {
    auto db = a.db();
    auto id = a.integer("id");
    auto guard = co_await db->lock.lock();
    store::delete_snippet(db->conn, id);
    co_return nullptr;
}

asio::awaitable<Json> snippet_move(Args& a) {
    auto db = a.db();
    auto id = a.integer("id");
    auto delta = a.integer("delta");
    auto guard = co_await db->lock.lock();
    // One transaction: the list is numbered completely or not at all.
    store::immediate_transaction(db->conn, [&] { store::move_snippet(db->conn, id, delta); });
    co_return nullptr;
}

// ---- placeholders and variables ---------------------------------------------------------------

Json names_json(const std::vector<std::string>& names) {
    // Starts as an array for the same reason as in json_list: playbook_targets replies "missing":
    // [] when every target was found.
    Json list = Json::array();
    for (const std::string& n : names) list.push_back(n);
    return list;
}

// Works on the text of the call alone and needs no database lock, which lets it be registered with
// add_sync and return its Json directly.
Json snippet_placeholders(Args& a) { return names_json(store::placeholder_names(a.text("body"))); }

// Runs on the runtime, not on the thread that delivered the call (the window's, in the program):
// a fill of up to 16 MiB must not hold the window.
asio::awaitable<Json> snippet_fill(Args& a) {
    auto body = a.text("body");
    auto values = a.text_map("values");
    co_return store::fill_placeholders(body, values);
}

asio::awaitable<Json> snippet_apply_variables(Args& a) {
    // Fills the body like snippet_fill, but takes the values from the stored variables instead of
    // from the call.
    auto db = a.db();
    auto body = a.text("body");
    std::map<std::string, std::string> values;
    {
        // The inner block ends the guard's life before the fill starts. The map is a copy of its
        // own by then, so a long body does not keep other database commands waiting.
        auto guard = co_await db->lock.lock();
        // Each value is moved out of its row, as the rows are not used after the loop; the name is
        // only read, to serve as the key. If two rows had the same name, the later one would win.
        for (store::SnippetVariable& v : store::list_variables(db->conn)) values[v.name] = std::move(v.value);
    }
    co_return store::fill_placeholders(body, values);
}

asio::awaitable<Json> variables_list(Args& a) {
    auto db = a.db();
    auto guard = co_await db->lock.lock();
    Json list = Json::array();
    for (const store::SnippetVariable& v : store::list_variables(db->conn)) {
        Json j = Json::object();
        j["name"] = v.name;
        j["value"] = v.value;
        list.push_back(std::move(j));
    }
    co_return list;
}

asio::awaitable<Json> variable_set(Args& a) {
    auto db = a.db();
    auto raw = a.text("name");
    auto value = a.text("value");
    auto guard = co_await db->lock.lock();
    // Setting, renaming and deleting all pass the name through the same normalization, so they
    // address a variable by one form. A path that skipped it could miss the stored row.
    std::string name = store::normalize_variable_name(raw);
    store::set_variable(db->conn, name, value);
    // The reply is the normalized name, which may differ from the text that was sent, so the page
    // can go on with the name actually stored.
    co_return name;
}

asio::awaitable<Json> variable_rename(Args& a) {
    auto db = a.db();
    auto raw_from = a.text("from");
    auto raw_to = a.text("to");
    auto guard = co_await db->lock.lock();
    std::string from = store::normalize_variable_name(raw_from);
    std::string to = store::normalize_variable_name(raw_to);
    // Both names are normalized before the transaction begins, so it covers the rename alone.
    store::immediate_transaction(db->conn, [&] { store::rename_variable(db->conn, from, to); });
    co_return to;
}

asio::awaitable<Json> variable_delete(Args& a) {
    auto db = a.db();
    auto raw = a.text("name");
    auto guard = co_await db->lock.lock();
    std::string name = store::normalize_variable_name(raw);
    // Unlike the other delete commands here, which reply null, this one passes on the result of
    // the store call.
    co_return store::delete_variable(db->conn, name);
}

// playbook_save and trigger_save: a new row (id null or absent) takes its position in the same
// transaction as its insert; an update of an id that matches no row writes nothing and replies the id.
template <class Draft, std::int64_t (*insert)(store::Database&, const Draft&),
          void (*update)(store::Database&, std::int64_t, const Draft&)>
asio::awaitable<Json> save_record(Args& a) {
    // insert and update are template arguments, not run-time ones, so each instantiation is an
    // ordinary function taking only Args and fits the command table like the handwritten commands.
    auto db = a.db();
    auto id = a.opt_integer("id");
    auto draft = a.record<Draft>("draft");
    auto guard = co_await db->lock.lock();
    // This tests whether an id was given, not its value, so an id of 0 is still an update. With id
    // 7 the row is updated and the reply is 7; with null the insert below runs and its new id is
    // the reply.
    if (id) {
        update(db->conn, *id, draft);
        co_return *id;
    }
    co_return store::immediate_transaction(db->conn, [&] { return insert(db->conn, draft); });
}

// ---- playbooks --------------------------------------------------------------------------------

asio::awaitable<Json> playbooks_list(Args& a) {
    auto db = a.db();
    auto guard = co_await db->lock.lock();
    co_return json_list(store::list_playbooks(db->conn));
}

asio::awaitable<Json> playbook_delete(Args& a) {
    auto db = a.db();
    auto id = a.integer("id");
    auto guard = co_await db->lock.lock();
    store::delete_playbook(db->conn, id);
    co_return nullptr;
}

asio::awaitable<Json> playbook_targets(Args& a) {
    auto db = a.db();
    auto targets = a.text("targets");
    auto guard = co_await db->lock.lock();
    // Hosts and missing names come from one call under one lock, so both halves of the reply
    // describe the same state of the inventory.
    store::PlaybookTargets found = store::resolve_playbook_targets(db->conn, targets);
    Json reply = Json::object();
    store::write_hosts_field(reply, found.hosts);
    reply["missing"] = names_json(found.missing);
    co_return reply;
}

// ---- trigger rules ----------------------------------------------------------------------------

asio::awaitable<Json> triggers_list(Args& a) {
    auto db = a.db();
    auto guard = co_await db->lock.lock();
    co_return json_list(store::list_triggers(db->conn));
}

asio::awaitable<Json> trigger_enable(Args& a) {
    auto db = a.db();
    auto id = a.integer("id");
    auto enabled = a.flag("enabled");
    auto guard = co_await db->lock.lock();
    // The wanted state comes from the page and is passed on as it is. Nothing here reads the
    // current state to flip it, so a repeated call asks for the same result.
    store::enable_trigger(db->conn, id, enabled);
    co_return nullptr;
}

asio::awaitable<Json> trigger_delete(Args& a) {
    auto db = a.db();
    auto id = a.integer("id");
    auto guard = co_await db->lock.lock();
    store::delete_trigger(db->conn, id);
    co_return nullptr;
}

}  // namespace

// Binds the names the page calls to the functions above. The functions have internal linkage, so
// this table is how the rest of the program reaches them.
void register_snippet_commands(CommandTable& t) {
    t.add_async("snippets_list", snippets_list);
    t.add_async("snippet_add", snippet_add);
    t.add_async("snippet_update", snippet_update);
    t.add_async("snippet_delete", snippet_delete);
    t.add_async("snippet_move", snippet_move);
    t.add_sync("snippet_placeholders", snippet_placeholders);
    t.add_async("snippet_fill", snippet_fill);
    t.add_async("snippet_apply_variables", snippet_apply_variables);
    t.add_async("variables_list", variables_list);
    t.add_async("variable_set", variable_set);
    t.add_async("variable_rename", variable_rename);
    t.add_async("variable_delete", variable_delete);
    t.add_async("playbooks_list", playbooks_list);
    // The draft type and its two store functions must belong together. The compiler rejects a
    // function that takes another draft type, since the template spells out both signatures.
    t.add_async("playbook_save", save_record<store::PlaybookDraft, store::insert_playbook, store::update_playbook>);
    t.add_async("playbook_delete", playbook_delete);
    t.add_async("playbook_targets", playbook_targets);
    t.add_async("triggers_list", triggers_list);
    t.add_async("trigger_save", save_record<store::TriggerDraft, store::insert_trigger, store::update_trigger>);
    t.add_async("trigger_enable", trigger_enable);
    t.add_async("trigger_delete", trigger_delete);
}

}  // namespace vrlq
