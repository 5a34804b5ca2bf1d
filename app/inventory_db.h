#pragma once
#include "core/async_mutex.h"
#include "store/sqlite.h"

#include <optional>
#include <string>

namespace vrlq {

// The state `db`: the one inventory connection, used by one task at a time under `lock`.
struct InventoryDb {
    InventoryDb(store::Database c, std::optional<std::string> w) : warning(std::move(w)), conn(std::move(c)) {}
    // Why the file could not be used (the program then runs on an in-memory database); set once
    // at start-up and never changed, so it is read without the lock.
    const std::optional<std::string> warning;
    AsyncMutex lock;
    store::Database conn;
};

struct InventoryOpen {
    store::Database conn;
    std::optional<std::string> warning;
};

// Opens "inventory.db" in the data directory, or falls back to an in-memory database with a
// warning. Ends the process only when even the in-memory database cannot be prepared.
InventoryOpen open_inventory_db();

}  // namespace vrlq
