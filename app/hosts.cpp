// The inventory database and the host tree's commands.
#include "app/app.h"
#include "app/inventory_db.h"
#include "app/paths.h"
#include "store/schema.h"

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

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string open_file_database(std::optional<store::Database>& out) {
    std::filesystem::path dir;
    try {
        dir = app_data_dir();
    } catch (const Error& e) {
        return e.what();
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return os_error_text(ec);
    try {
        out.emplace(open_prepared((dir / "inventory.db").string()));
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

}  // namespace vrlq
