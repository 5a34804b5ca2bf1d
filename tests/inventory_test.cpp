// The host tree as the page changes it, through the real bridge host on a real database file:
// listing, adding, moving and deleting hosts and groups, accents and authentication choices,
// with every failure text.
#include "tests/support/inventory_bridge.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

using namespace vrlq;
using vrlq::test::BridgeProcess;
using vrlq::test::InventoryBridge;
using vrlq::test::TempDir;

namespace {

Json draft(Json group_id, const std::string& label) {
    return Json{{"group_id", group_id}, {"label", label}, {"hostname", label + ".example"}, {"port", 22}};
}

}  // namespace

TEST(HostTree, FreshDatabaseAndInMemoryFallback) {
    InventoryBridge b;
    EXPECT_EQ(b.ok("tree_load").dump(), R"({"groups":[],"hosts":[],"warning":null})");

    // A data directory under a regular file cannot be used: the run goes on in memory and says so.
    TempDir t;
    std::ofstream(t / "file") << "x";
    BridgeProcess memory((t / "file" / "data").string());
    Json r = memory.call("tree_load");
    EXPECT_EQ(r["ok"]["warning"], "Saved hosts are not being written to disk: Not a directory (os error 20)");
    EXPECT_EQ(memory.call("host_add", {{"draft", draft(nullptr, "web")}}), (Json{{"ok", 1}}));

    // A database file that is a link to a device (a null device of the test's own) is not
    // written through: the run goes on in memory, the device untouched.
    const auto data = t / "linked", device = t / "null-device";
    const auto db = data / "com.qarn.vorlantique" / "inventory.db";
    std::filesystem::create_directories(db.parent_path());
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    std::filesystem::create_symlink(device, db);
    BridgeProcess linked(data.string());
    EXPECT_EQ(linked.call("tree_load")["ok"]["warning"],
              "Saved hosts are not being written to disk: `" + db.string() + "` is not a regular file");
    EXPECT_EQ(linked.call("host_add", {{"draft", draft(nullptr, "web")}}), (Json{{"ok", 1}}));
    EXPECT_EQ(linked.finish(), 0);
    struct stat st {};
    EXPECT_TRUE(::lstat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode));
    EXPECT_TRUE(std::filesystem::is_symlink(db));
}

TEST(HostTree, AddsUpdatesAndListsHostsInByteOrder) {
    InventoryBridge b;
    Json minimal = {{"label", "web"}, {"hostname", "10.0.0.1"}, {"port", 2222}};
    EXPECT_EQ(b.ok("host_add", {{"draft", minimal}}), 1);
    EXPECT_EQ(b.ok("host_add", {{"draft", Json::array({nullptr, "Web", "h", 22, "telnet", "root"})}}), 2);
    EXPECT_EQ(b.ok("host_add", {{"draft", draft(nullptr, "alpha")}}), 3);
    EXPECT_EQ(b.stored("SELECT profile_json FROM host WHERE id = 1"), "{}");

    Json hosts = b.ok("tree_load")["hosts"];
    EXPECT_EQ(hosts[0].dump(),
              R"({"id":2,"group_id":null,"label":"Web","hostname":"h","port":22,"protocol":"telnet","username":"root"})");
    EXPECT_EQ(hosts[1]["label"], "alpha");
    EXPECT_EQ(hosts[2].dump(),
              R"({"id":1,"group_id":null,"label":"web","hostname":"10.0.0.1","port":2222,"protocol":"ssh","username":""})");

    // An update rewrites the row and leaves the host's own settings alone.
    b.ok("host_set_auth", {{"id", 1}, {"method", "agent"}});
    EXPECT_EQ(b.ok("group_add", {{"name", "prod"}}), 1);
    b.ok("host_update", {{"id", 1}, {"draft", draft(1, "web")}});
    EXPECT_EQ(b.ok("tree_load")["hosts"][2]["group_id"], 1);
    EXPECT_EQ(b.stored("SELECT profile_json FROM host WHERE id = 1"), R"({"auth_method":"agent"})");

    // A port stored by another tool outside 16 bits reads back as its low 16 bits.
    b.open_db().exec("UPDATE host SET port = 65558 WHERE id = 3");
    EXPECT_EQ(b.ok("tree_load")["hosts"][1]["port"], 22);

    b.ok("host_delete", {{"id", 2}});
    EXPECT_EQ(b.ok("tree_load")["hosts"].size(), 2u);
}

TEST(HostTree, RefusesWithTheTextsThePageShows) {
    InventoryBridge b;
    b.ok("group_add", {{"name", "A"}});                    // 1
    b.ok("group_add", {{"parentId", 1}, {"name", "B"}});   // 2
    b.ok("group_add", {{"parentId", 2}, {"name", "C"}});   // 3
    b.ok("host_add", {{"draft", draft(3, "db")}});         // 1
    struct {
        const char* cmd;
        Json args;
        const char* error;
    } cases[] = {
        {"host_update", {{"id", 42}, {"draft", draft(nullptr, "x")}}, "no host with id 42"},
        {"host_delete", {{"id", 42}}, "no host with id 42"},
        {"group_update", {{"id", 42}, {"name", "x"}}, "no group with id 42"},
        {"group_delete", {{"id", 42}}, "no group with id 42"},
        {"group_update", {{"id", 1}, {"parentId", 1}, {"name", "A"}}, "a group cannot be its own parent"},
        {"group_update", {{"id", 1}, {"parentId", 3}, {"name", "A"}}, "cannot move a group inside one of its own children"},
        {"group_update", {{"id", 1}, {"parentId", 99}, {"name", "A"}}, "Query returned no rows"},
        {"host_add", {{"draft", draft(99, "x")}}, "FOREIGN KEY constraint failed"},
        {"host_update", {{"id", 1}, {"draft", draft(99, "db")}}, "FOREIGN KEY constraint failed"},
        {"group_add", {{"parentId", 99}, {"name", "x"}}, "FOREIGN KEY constraint failed"},
        {"host_auth", {{"id", 42}}, "Query returned no rows"},
        {"host_set_auth", {{"id", 42}, {"method", "key"}}, "Query returned no rows"},
        {"group_set_accent", {{"id", 42}, {"tabColor", "#fff"}}, "Query returned no rows"},
        {"host_add", {{"draft", {{"label", "x"}, {"hostname", "h"}, {"port", 70000}}}},
         "invalid args `draft` for command `host_add`: invalid value: integer `70000`, expected u16"},
        {"host_add", {{"draft", {{"label", "x"}, {"port", 22}}}},
         "invalid args `draft` for command `host_add`: missing field `hostname`"},
        {"host_add", {{"draft", "x"}},
         "invalid args `draft` for command `host_add`: invalid type: string \"x\", expected struct HostDraft"},
    };
    for (const auto& c : cases) EXPECT_EQ(b.err(c.cmd, c.args), c.error) << c.cmd << " " << c.args.dump();

    // Nothing above changed the tree; a move to the top level always passes the checks.
    Json tree = b.ok("tree_load");
    EXPECT_EQ(tree["hosts"].size(), 1u);
    EXPECT_EQ(tree["groups"].size(), 3u);
    b.ok("group_update", {{"id", 2}, {"name", "B2"}});
    EXPECT_EQ(b.ok("tree_load")["groups"][1].dump(),
              R"({"id":2,"parent_id":null,"name":"B2","tab_color":null,"status_flag":null})");
}

TEST(HostTree, DeletingAGroupTakesItsSubGroupsAndUngroupsTheirHosts) {
    InventoryBridge b;
    b.ok("group_add", {{"name", "top"}});                  // 1
    b.ok("group_add", {{"parentId", 1}, {"name", "mid"}}); // 2
    b.ok("group_add", {{"parentId", 2}, {"name", "low"}}); // 3
    b.ok("group_add", {{"name", "other"}});                // 4
    b.ok("host_add", {{"draft", draft(1, "h1")}});
    b.ok("host_add", {{"draft", draft(3, "h3")}});
    b.ok("host_add", {{"draft", draft(4, "h4")}});
    b.ok("settings_write", {{"scope", {{"kind", "host"}, {"id", 2}}}, {"key", "theme"}, {"value", "mine"}});

    b.ok("group_delete", {{"id", 1}});
    Json tree = b.ok("tree_load");
    ASSERT_EQ(tree["groups"].size(), 1u);
    EXPECT_EQ(tree["groups"][0]["name"], "other");
    EXPECT_EQ(tree["hosts"][0]["group_id"], nullptr);
    EXPECT_EQ(tree["hosts"][1]["group_id"], nullptr);
    EXPECT_EQ(tree["hosts"][2]["group_id"], 4);
    EXPECT_EQ(b.stored("SELECT profile_json FROM host WHERE id = 2"), R"({"theme":"mine"})");
}

TEST(HostTree, StoredValuesOfTheWrongTypeFailInsteadOfBeingGuessed) {
    InventoryBridge b;
    b.ok("group_add", {{"name", "top"}});
    b.ok("group_add", {{"parentId", 1}, {"name", "sub"}});
    b.ok("host_add", {{"draft", draft(2, "h")}});
    // Another tool wrote a fraction where a group id belongs: it is not followed as group 1.
    b.open_db().exec("PRAGMA foreign_keys = OFF; UPDATE host_group SET parent_id = 1.5 WHERE id = 2");
    EXPECT_EQ(b.err("tree_load"), "Invalid column type Real at index: 1, name: parent_id");
    EXPECT_EQ(b.err("settings_read", {{"scope", {{"kind", "host"}, {"id", 1}}}}),
              "Invalid column type Real at index: 0, name: parent_id");
}

TEST(HostTree, GroupChainsEndAtSixtyFourAncestors) {
    InventoryBridge b;
    // g1 at the top, each next one inside the previous: g65 has 64 ancestors.
    Json parent = nullptr;
    for (int i = 1; i <= 65; ++i) parent = b.ok("group_add", {{"parentId", parent}, {"name", "g" + std::to_string(i)}});
    b.ok("group_set_accent", {{"id", 1}, {"statusFlag", "PRODUCTION"}});
    EXPECT_EQ(b.ok("tree_load")["groups"].size(), 65u);
    EXPECT_EQ(b.ok("settings_read", {{"scope", {{"kind", "group"}, {"id", 65}}}})["resolved"]["status_flag"],
              "PRODUCTION");

    // Nothing may be added below the deepest group.
    EXPECT_EQ(b.err("group_add", {{"parentId", 65}, {"name", "g66"}}), "group hierarchy is cyclic or deeper than 64");

    // A group moves with its sub-groups: under a parent with 62 ancestors the pair fits, under
    // one with 63 its sub-group would have 65. Alone it may go under 63 but not under 64.
    auto mover = b.ok("group_add", {{"name", "mover"}});                          // 66
    auto child = b.ok("group_add", {{"parentId", mover}, {"name", "mover-child"}});  // 67
    b.ok("group_update", {{"id", mover}, {"parentId", 63}, {"name", "mover"}});
    EXPECT_EQ(b.err("group_update", {{"id", mover}, {"parentId", 64}, {"name", "mover"}}),
              "group hierarchy is cyclic or deeper than 64");
    b.ok("group_delete", {{"id", child}});
    b.ok("group_update", {{"id", mover}, {"parentId", 64}, {"name", "mover"}});
    EXPECT_EQ(b.err("group_update", {{"id", mover}, {"parentId", 65}, {"name", "mover"}}),
              "group hierarchy is cyclic or deeper than 64");
    b.ok("tree_load");

    // A chain made too deep or cyclic by another tool cannot be resolved, nor the tree loaded.
    b.open_db().exec("INSERT INTO host_group (id, parent_id, name) VALUES (70, 65, 'g66')");
    EXPECT_EQ(b.err("tree_load"), "group hierarchy is cyclic or deeper than 64");
    EXPECT_EQ(b.err("settings_read", {{"scope", {{"kind", "group"}, {"id", 70}}}}),
              "group hierarchy is cyclic or deeper than 64");
    b.ok("group_delete", {{"id", 70}});
    b.open_db().exec("UPDATE host_group SET parent_id = 66 WHERE id = 1");
    EXPECT_EQ(b.err("settings_read", {{"scope", {{"kind", "group"}, {"id", 1}}}}),
              "group hierarchy is cyclic or deeper than 64");
    EXPECT_EQ(b.err("group_update", {{"id", 2}, {"parentId", 66}, {"name", "g2"}}),
              "cannot move a group inside one of its own children");
}

TEST(HostTree, AccentsAndAuthenticationChoices) {
    InventoryBridge b;
    b.ok("group_add", {{"name", "prod"}});                   // 1
    b.ok("group_add", {{"parentId", 1}, {"name", "web"}});   // 2
    b.ok("group_add", {{"name", "plain"}});                  // 3
    b.ok("host_add", {{"draft", draft(2, "w1")}});
    b.ok("settings_write", {{"scope", {{"kind", "group"}, {"id", 1}}}, {"key", "theme"}, {"value", "Night"}});
    b.ok("settings_write", {{"scope", {{"kind", "group"}, {"id", 1}}}, {"key", "status_flag"}, {"value", "OLD"}});
    b.ok("settings_write", {{"scope", {{"kind", "group"}, {"id", 2}}}, {"key", "key_file"}, {"value", "/k/web"}});

    // Colour set, flag removed, other keys kept; a sub-group inherits the colour.
    b.ok("group_set_accent", {{"id", 1}, {"tabColor", "#2F9E5C"}});
    EXPECT_EQ(b.stored("SELECT profile_json FROM host_group WHERE id = 1"),
              R"({"theme":"Night","tab_color":"#2F9E5C"})");
    Json groups = b.ok("tree_load")["groups"];
    EXPECT_EQ(groups[0].dump(), R"({"id":3,"parent_id":null,"name":"plain","tab_color":null,"status_flag":null})");
    EXPECT_EQ(groups[1].dump(), R"({"id":1,"parent_id":null,"name":"prod","tab_color":"#2F9E5C","status_flag":null})");
    EXPECT_EQ(groups[2].dump(), R"({"id":2,"parent_id":1,"name":"web","tab_color":"#2F9E5C","status_flag":null})");

    EXPECT_EQ(b.ok("host_auth", {{"id", 1}}).dump(), R"({"method":"password","keyFile":"/k/web","inherited":true})");
    b.ok("host_set_auth", {{"id", 1}, {"method", "key"}, {"keyFile", nullptr}});
    EXPECT_EQ(b.stored("SELECT profile_json FROM host WHERE id = 1"), R"({"auth_method":"key"})");
    EXPECT_EQ(b.ok("host_auth", {{"id", 1}}).dump(), R"({"method":"key","keyFile":"/k/web","inherited":false})");
    b.ok("host_set_auth", {{"id", 1}, {"method", "carrier-pigeon"}, {"keyFile", " /k/own "}});
    EXPECT_EQ(b.stored("SELECT profile_json FROM host WHERE id = 1"),
              R"({"auth_method":"carrier-pigeon","key_file":" /k/own "})");
    // Only white space, Unicode's included (no-break and em spaces, a line separator), is no key file.
    for (const char* blank : {"  ", "\t\n", "\u00a0\u2003\u2028", "\u3000"}) {
        b.ok("host_set_auth", {{"id", 1}, {"method", nullptr}, {"keyFile", blank}});
        EXPECT_EQ(b.stored("SELECT profile_json FROM host WHERE id = 1"), "{}") << blank;
    }
    EXPECT_EQ(b.ok("host_auth", {{"id", 1}}).dump(), R"({"method":"password","keyFile":"/k/web","inherited":true})");
}
