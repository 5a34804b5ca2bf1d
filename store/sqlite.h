#pragma once
// A thin owner of one SQLite connection and its prepared statements. Failures are thrown as
// vrlq::Error carrying SQLite's own words ("FOREIGN KEY constraint failed"), or
// "Query returned no rows" for a single-row read that found none.
#include "core/error.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vrlq::store {

inline constexpr const char* kNoRows = "Query returned no rows";
// How long a statement waits for another running copy's write to end before it fails.
inline constexpr int kBusyTimeoutMs = 5000;

class Statement;

class Database {
public:
    // Opens with the given SQLITE_OPEN_* flags; throws Error with SQLite's message on failure.
    Database(const std::string& path, int flags);
    ~Database();
    Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Database& operator=(Database&&) = delete;
    Database(const Database&) = delete;

    // Runs one or more statements with no parameters.
    void exec(const char* sql);
    Statement prepare(std::string_view sql);
    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
    int changes() const { return sqlite3_changes(db_); }
    sqlite3* handle() { return db_; }

    [[noreturn]] void fail() const;  // throws the connection's current error

private:
    sqlite3* db_ = nullptr;
};

// Runs `fn` (reads and writes on `db`) as one transaction that takes the write lock before its
// first read, so that no other connection, another running copy of the program included, writes
// in between: a read-modify-write of stored data loses nothing. Waits for another copy's write
// up to the connection's busy time-out. Rolls back and rethrows when `fn` or the commit fails.
template <class Fn>
auto immediate_transaction(Database& db, Fn fn) -> decltype(fn()) {
    db.exec("BEGIN IMMEDIATE");
    try {
        if constexpr (std::is_void_v<decltype(fn())>) {
            fn();
            db.exec("COMMIT");
        } else {
            auto result = fn();
            db.exec("COMMIT");
            return result;
        }
    } catch (...) {
        sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);  // nothing to do if it fails
        throw;
    }
}

class Statement {
public:
    Statement(Database& db, sqlite3_stmt* st) : db_(&db), st_(st) {}
    ~Statement() { sqlite3_finalize(st_); }
    Statement(Statement&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
    Statement(const Statement&) = delete;

    // Parameters by number, from 1.
    Statement& bind(int i, std::int64_t v);
    Statement& bind(int i, std::string_view v);
    Statement& bind(int i, std::nullopt_t);
    Statement& bind(int i, const std::optional<std::int64_t>& v);
    Statement& bind_blob(int i, const void* data, std::size_t n);

    // Makes the statement ready to run again with new parameters.
    Statement& reset() {
        sqlite3_reset(st_);
        return *this;
    }
    // Steps once; true while a row is there.
    bool step();
    // Runs to completion (for writes).
    void run();
    // Steps to the first row; "Query returned no rows" when there is none.
    void one();

    bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
    // Typed columns: a stored value of another kind (2.5 or "x" where an id belongs, written by
    // another tool) fails with "Invalid column type Real at index: 1, name: group_id".
    std::int64_t integer(int col) const;
    std::optional<std::int64_t> opt_integer(int col) const;
    std::string text(int col) const;
    std::string blob(int col) const;

private:
    void expect_type(int col, int type) const;
    Database* db_;
    sqlite3_stmt* st_;
};

}  // namespace vrlq::store
