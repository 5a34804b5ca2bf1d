/*
 * Holds the SQL for the tables and indexes of the store and runs it batch by batch on a given
 * connection.
 */
#include "store/schema.h"

namespace vrlq::store {

namespace {

// A null parent_id or group_id means top level or ungrouped. Deleting a group deletes its
// sub-groups and ungroups their hosts, which SQLite does only on a connection with foreign_keys
// switched on.
constexpr const char* kHostTree = R"sql(
CREATE TABLE IF NOT EXISTS host_group (
    id INTEGER PRIMARY KEY,
    parent_id INTEGER REFERENCES host_group(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    profile_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS host (
    id INTEGER PRIMARY KEY,
    group_id INTEGER REFERENCES host_group(id) ON DELETE SET NULL,
    label TEXT NOT NULL,
    hostname TEXT NOT NULL,
    port INTEGER NOT NULL DEFAULT 22,
    protocol TEXT NOT NULL DEFAULT 'ssh',
    username TEXT NOT NULL DEFAULT '',
    profile_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS app_setting (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_host_group ON host(group_id);
)sql";

// The CHECK limits vault_meta to a single row, with id 1.
constexpr const char* kVault = R"sql(
CREATE TABLE IF NOT EXISTS vault_meta (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    salt BLOB NOT NULL,
    verifier BLOB NOT NULL,
    verifier_iv BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS vault_secret (
    secret_ref TEXT PRIMARY KEY,
    nonce BLOB NOT NULL,
    ciphertext BLOB NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql";

// Snippet names may repeat, but a variable's name is the primary key, which the upsert in
// set_variable depends on.
constexpr const char* kSnippets = R"sql(
CREATE TABLE IF NOT EXISTS snippet (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    body TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    position INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS snippet_variable (
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

constexpr const char* kTriggers = R"sql(
CREATE TABLE IF NOT EXISTS trigger_rule (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    pattern TEXT NOT NULL,
    action TEXT NOT NULL,
    body TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 1,
    scope TEXT NOT NULL DEFAULT '',
    position INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr const char* kPlaybooks = R"sql(
CREATE TABLE IF NOT EXISTS playbook (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    commands TEXT NOT NULL,
    targets TEXT NOT NULL,
    confirm INTEGER NOT NULL DEFAULT 1,
    position INTEGER NOT NULL DEFAULT 0
);
)sql";

}  // namespace

// IF NOT EXISTS makes repeated calls harmless, but it also means an existing table is left as it
// is: a column added to a batch above does not reach a database that already has the table.
void create_schema(Database& db) {
    for (const char* batch : {kHostTree, kVault, kSnippets, kTriggers, kPlaybooks}) db.exec(batch);
}

}  // namespace vrlq::store
