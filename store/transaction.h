#pragma once
// A write transaction taken at its start (BEGIN IMMEDIATE), so that a second copy of the program
// on the same file waits for it instead of interleaving. Rolled back unless committed.
#include "store/sqlite.h"

namespace vrlq::store {

class ImmediateTransaction {
public:
    explicit ImmediateTransaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
    ~ImmediateTransaction() {
        if (open_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    ImmediateTransaction(const ImmediateTransaction&) = delete;

    void commit() {
        db_.exec("COMMIT");
        open_ = false;
    }

private:
    Database& db_;
    bool open_ = true;
};

}  // namespace vrlq::store
