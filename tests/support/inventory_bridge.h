#pragma once
// A real bridge host over a fresh inventory, with short forms for calls that must succeed or
// fail, and a second connection to the same database file for looking at what was stored.
#include "store/sqlite.h"
#include "tests/support/bridge_process.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vrlq::test {

class InventoryBridge {
public:
    // `env` is added to the host's environment ("<unset>" removes a variable).
    explicit InventoryBridge(std::map<std::string, std::string> env = {}) : host({}, std::move(env)) {}

    BridgeProcess host;

    // The reply of a call that must succeed (null, after a failed expectation, when it did not).
    Json ok(const std::string& cmd, Json args = Json::object()) {
        Json r = host.call(cmd, args);
        EXPECT_TRUE(r.contains("ok")) << cmd << " " << args.dump() << " -> " << r.dump();
        return r.value("ok", Json());
    }
    // The failure text of a call that must fail.
    std::string err(const std::string& cmd, Json args = Json::object()) {
        Json r = host.call(cmd, args);
        EXPECT_TRUE(r.contains("err")) << cmd << " " << args.dump() << " -> " << r.dump();
        return r.value("err", std::string());
    }

    std::string db_path() const { return host.data_home() + "/com.qarn.vorlantique/inventory.db"; }
    // A connection of our own to the file the host uses.
    store::Database open_db() const {
        store::Database db(db_path(), SQLITE_OPEN_READWRITE);
        db.exec("PRAGMA foreign_keys = ON;");
        return db;
    }
    // One text column of one row, e.g. a stored settings layer.
    std::string stored(const std::string& sql) {
        auto db = open_db();
        auto st = db.prepare(sql);
        st.one();
        return st.text(0);
    }
};

}  // namespace vrlq::test
