/*
 * Wraps SQLite's C calls so that a refused call surfaces as an Error instead of a result code. A
 * Database opens the connection and prepares Statements on it. Each Statement keeps a pointer to
 * its Database, since SQLite holds the error text on the connection, so the Database must stay in
 * place while the Statement is used. A query binds its parameters from 1, steps to a row, then
 * reads columns from 0.
 */
#include "store/sqlite.h"

#include <utility>

namespace vrlq::store {

Database::Database(const std::string& path, int flags) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        // SQLite can hand back a handle even when opening fails, and the destructor does not run
        // after a throwing constructor, so the handle is closed here. The message is copied first
        // because it belongs to the handle.
        sqlite3_close(db_);
        db_ = nullptr;
        throw Error(msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

Database::~Database() { sqlite3_close(db_); }

void Database::fail() const { throw Error(sqlite3_errmsg(db_)); }

void Database::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
}

Statement Database::prepare(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) fail();
    return Statement(*this, st);
}

Statement& Statement::bind(int i, std::int64_t v) {
    if (sqlite3_bind_int64(st_, i, v) != SQLITE_OK) db_->fail();
    return *this;
}
Statement& Statement::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's buffer may go away before
    // the statement runs.
    if (sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK) db_->fail();
    return *this;
}
Statement& Statement::bind(int i, std::nullopt_t) {
    if (sqlite3_bind_null(st_, i) != SQLITE_OK) db_->fail();
    return *this;
}
Statement& Statement::bind(int i, const std::optional<std::int64_t>& v) {
    return v ? bind(i, *v) : bind(i, std::nullopt);
}
Statement& Statement::bind_blob(int i, const void* data, std::size_t n) {
    if (sqlite3_bind_blob(st_, i, data, static_cast<int>(n), SQLITE_TRANSIENT) != SQLITE_OK) db_->fail();
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    db_->fail();
}

void Statement::run() {
    while (step()) {
    }
}

Statement& Statement::reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return *this;
}

void Statement::one() {
    if (!step()) throw Error(kNoRows);
}

void Statement::expect_type(int col, int type) const {
    int found = sqlite3_column_type(st_, col);
    if (found == type) return;
    // Indexed by SQLite's type codes, 1 for integer to 5 for null: a stored 2.5 read as an integer
    // gives found = 2, "Real".
    static const char* names[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
    throw Error("Invalid column type " + std::string(names[found]) + " at index: " + std::to_string(col) +
                ", name: " + sqlite3_column_name(st_, col));
}

std::int64_t Statement::integer(int col) const {
    expect_type(col, SQLITE_INTEGER);
    return sqlite3_column_int64(st_, col);
}

std::optional<std::int64_t> Statement::opt_integer(int col) const {
    if (is_null(col)) return std::nullopt;
    return integer(col);
}

std::string Statement::text(int col) const {
    expect_type(col, SQLITE_TEXT);
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    // Built from the byte count, so text holding a zero byte is not cut there.
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
}

std::string Statement::blob(int col) const {
    expect_type(col, SQLITE_BLOB);
    auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
    // SQLite returns a null pointer for a zero-length blob.
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))) : std::string();
}

}  // namespace vrlq::store
