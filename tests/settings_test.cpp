// Settings as the page reads and changes them: one key at a time per layer, the origin of every
// resolved value, the schema the settings dialog is built from and the look of a terminal tab.
#include "app/bridge/dispatcher.h"
#include "tests/support/fake_host.h"
#include "tests/support/inventory_bridge.h"

#include <clocale>
#include <cstdlib>
#include <future>

using namespace vrlq;
using vrlq::test::InventoryBridge;
using vrlq::test::TempDir;

namespace {

// A scope names the layer a command works on. The global one carries no id, groups and hosts carry
// the integer id of their database row, and a shell carries a text such as "bash".
Json global() { return {{"kind", "global"}}; }
Json group(int id) { return {{"kind", "group"}, {"id", id}}; }
Json host(int id) { return {{"kind", "host"}, {"id", id}}; }
Json shell(const std::string& id) { return {{"kind", "shell"}, {"id", id}}; }

// Passing null as the value is how the tests clear a key: the layer then no longer sets it and the
// next layer up decides again.
Json write_args(Json scope, const std::string& key, Json value) {
    return {{"scope", std::move(scope)}, {"key", key}, {"value", std::move(value)}};
}

// The table name is joined into the SQL because a table name cannot be bound as a parameter, so
// pass a literal only. count(*) yields one row even for an empty table, which is why column 0 can
// be read without checking for a row.
std::int64_t count_rows(store::Database db, const char* table) {
    auto st = db.prepare(std::string("SELECT count(*) FROM ") + table);
    st.one();
    return st.integer(0);
}

// The back end inside the test's own process, as the window runs it, over a fresh data directory.
class InProcessBackEnd {
public:
    // The variable has to be set before setup_app runs, so that the application finds the fresh
    // directory and not the user's own data. The last argument, 1, replaces a value that an
    // earlier test in the same process has set.
    InProcessBackEnd() {
        setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
        setup_app(app_);
    }

    App& app() { return app_; }
    // Turns the dispatcher's callback into a blocking call: the reply fulfils the promise, from
    // whichever thread it comes, and get() waits for it. The lambda holds `p` by reference, which
    // works because this function does not return before the reply is in. A command must answer
    // exactly once: with no answer the test hangs, and a second set_value throws.
    Reply call(const std::string& cmd, Json args) {
        std::promise<Reply> p;
        Call c{cmd, std::move(args), false, [&p](Reply r) { p.set_value(std::move(r)); }};
        dispatcher_.dispatch(c);
        return p.get_future().get();
    }

private:
    // The order of these members matters. They are built from top to bottom, and app_ needs page_
    // and runtime_ while dispatcher_ needs app_. Destruction runs the other way, so the directory
    // object outlives everything that has files open in it.
    TempDir data_;
    test::RecordingHost page_;
    Runtime runtime_{2};
    App app_{page_, runtime_};
    Dispatcher dispatcher_{app_, all_commands()};
};

}  // namespace

TEST(Settings, WriteRefusesWithItsThreeTextsAndWritesNothing) {
    InventoryBridge b;
    // The cases also pin down which check comes first. A null value does not excuse an unknown key
    // (`nope`), a malformed scope is reported although the key and value are good, and a
    // well-formed scope whose row does not exist fails with the database's own text. The integer
    // 9223372036854775808 is 2^63, one more than a signed 64-bit id can hold.
    struct {
        Json args;
        std::string error;
    } cases[] = {
        {write_args(global(), "Theme", "x"), "no setting called `Theme`"},
        {write_args(global(), "nope", nullptr), "no setting called `nope`"},
        {write_args(global(), "cursor_style", "beam"), "`beam` is not a permitted value for `cursor_style`"},
        {write_args(global(), "cursor_style", 2), "`` is not a permitted value for `cursor_style`"},
        {write_args(global(), "font_size", "12"),
         "`font_size` does not accept that value: invalid type: string \"12\", expected f32"},
        {write_args(global(), "scrollback_lines", -1),
         "`scrollback_lines` does not accept that value: invalid value: integer `-1`, expected u32"},
        {write_args(global(), "ligatures", "yes"),
         "`ligatures` does not accept that value: invalid type: string \"yes\", expected a boolean"},
        {write_args(global(), "theme", Json::array()),
         "`theme` does not accept that value: invalid type: sequence, expected a string"},
        {write_args("global", "theme", "x"),
         "invalid args `scope` for command `settings_write`: invalid type: string \"global\", expected internally "
         "tagged enum Scope"},
        {write_args(Json::object(), "theme", "x"), "invalid args `scope` for command `settings_write`: missing field `kind`"},
        {write_args({{"kind", "team"}}, "theme", "x"),
         "invalid args `scope` for command `settings_write`: unknown variant `team`, expected one of `global`, "
         "`group`, `host`, `shell`"},
        {write_args({{"kind", "host"}}, "theme", "x"), "invalid args `scope` for command `settings_write`: missing field `id`"},
        {write_args({{"kind", "host"}, {"id", nullptr}}, "theme", "x"),
         "invalid args `scope` for command `settings_write`: invalid type: null, expected i64"},
        {write_args({{"kind", "shell"}, {"id", nullptr}}, "theme", "x"),
         "invalid args `scope` for command `settings_write`: invalid type: null, expected a string"},
        {write_args({{"kind", "shell"}, {"id", 5}}, "theme", "x"),
         "invalid args `scope` for command `settings_write`: invalid type: integer `5`, expected a string"},
        {write_args({{"kind", "host"}, {"id", 9223372036854775808u}}, "theme", "x"),
         "invalid args `scope` for command `settings_write`: invalid value: integer `9223372036854775808`, expected i64"},
        {{{"scope", global()}}, "invalid args `key` for command `settings_write`: command settings_write missing required key key"},
        {write_args(host(7), "theme", "x"), "Query returned no rows"},
        {write_args(group(7), "theme", nullptr), "Query returned no rows"},
    };
    // All cases share one back end, so a refused write that left something behind would show up in
    // the row count further down. The arguments are printed on failure because the table entries
    // have no names.
    for (const auto& c : cases) EXPECT_EQ(b.err("settings_write", c.args), c.error) << c.args.dump();

    // A float too large for 32 bits is refused rather than stored as infinity (which would come
    // back as no value at all).
    EXPECT_EQ(b.err("settings_write", write_args(global(), "font_size", 1e300)),
              "`font_size` does not accept that value: invalid value: floating point `1e+300`, expected f32");

    // The global and shell layers are rows of this table, so zero rows means that none of the
    // refused writes created even an empty layer.
    EXPECT_EQ(count_rows(b.open_db(), "app_setting"), 0);
    // A group or host that does not exist is an error for the other commands as well, and is not
    // answered as a layer that sets nothing.
    EXPECT_EQ(b.err("settings_read", {{"scope", group(7)}}), "Query returned no rows");
    EXPECT_EQ(b.err("settings_reset_all", {{"scope", host(7)}}), "Query returned no rows");
    EXPECT_EQ(b.err("appearance_get", {{"scope", host(7)}}), "Query returned no rows");
}

TEST(Settings, LayersAreStoredExactlyAndReadBackWithTheirOrigins) {
    InventoryBridge b;
    // The values include an empty text for `term_type`. That is a real setting and is stored,
    // unlike null, which removes the key.
    for (auto [key, value] : std::vector<std::pair<std::string, Json>>{
             {"theme", "T"}, {"font_size", 12}, {"line_height", 1.2}, {"scrollback_lines", 10000},
             {"auth_method", "key"}, {"term_type", ""}, {"cursor_style", "bar"}})
        b.ok("settings_write", write_args(global(), key, value));
    const char* global_row = "SELECT value FROM app_setting WHERE key = 'global_profile'";
    // The text is compared whole, so the order of the keys counts: it is fixed and does not follow
    // the order of writing (`theme` was written first and stands last). Float settings are stored
    // as floats, 12 becoming 12.0, while the integer `scrollback_lines` stays 10000.
    EXPECT_EQ(b.stored(global_row),
              R"({"auth_method":"key","term_type":"","scrollback_lines":10000,"font_size":12.0,"line_height":1.2,)"
              R"("cursor_style":"bar","theme":"T"})");

    // Clearing a key, and clearing one that is not set.
    b.ok("settings_write", write_args(global(), "cursor_style", nullptr));
    // The call leaves out `value` altogether, which is taken like null. `window_title` was never
    // set, and clearing it still succeeds.
    b.ok("settings_write", {{"scope", global()}, {"key", "window_title"}});
    Json r = b.ok("settings_read", {{"scope", global()}});
    std::vector<std::string> members;
    // The names are collected into a vector and not a set, so the order of the members in the
    // reply is checked too.
    for (auto& [k, v] : r.items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"resolved", "origins", "own"}));
    // `own` lists the keys this layer sets itself, in alphabetical order and not in the stored
    // order. `cursor_style` is gone because it was cleared above.
    EXPECT_EQ(r["own"], Json::parse(R"(["auth_method","font_size","line_height","scrollback_lines","term_type","theme"])"));
    // Floats are compared through dump() because 12 and 12.0 are equal as JSON numbers; only the
    // text shows that the value is still a float.
    EXPECT_EQ(r["resolved"]["font_size"].dump(), "12.0");
    // Floats read back as they were typed, not as the 32-bit value widened (1.350000023841858).
    b.ok("settings_write", write_args(global(), "line_height", 1.35));
    EXPECT_EQ(b.ok("settings_read", {{"scope", global()}})["resolved"]["line_height"].dump(), "1.35");
    EXPECT_EQ(b.ok("appearance_get", {{"scope", global()}})["lineHeight"].dump(), "1.35");
    // `r` was read before these `line_height` writes, so the checks below still look at the
    // earlier reply. The key stays set, which matters for the count of the reset at the end.
    b.ok("settings_write", write_args(global(), "line_height", 1.2));
    EXPECT_EQ(r["resolved"]["cursor_style"], "block");
    EXPECT_EQ(r["origins"]["cursor_style"], "default");
    EXPECT_EQ(r["origins"]["scrollback_lines"], "global");  // set to the default's value, still global
    // Nothing but the built-in defaults lies beneath the global layer, so no other origin can turn
    // up when that layer itself is read.
    for (auto& [k, origin] : r["origins"].items()) EXPECT_TRUE(origin == "default" || origin == "global") << k;

    // A local shell: the global layer, then its own keys reported as "host".
    b.ok("settings_write", write_args(shell("bash"), "font_size", 14));
    // A shell's layer sits in the same table under its own key, made from `shell_profile:` and the
    // id. It holds just what the shell sets, not a copy of the global values it inherits.
    EXPECT_EQ(b.stored("SELECT value FROM app_setting WHERE key = 'shell_profile:bash'"), R"({"font_size":14.0})");
    b.ok("settings_write", write_args(shell("bash"), "font_size", 15.5));
    EXPECT_EQ(b.stored("SELECT value FROM app_setting WHERE key = 'shell_profile:bash'"), R"({"font_size":15.5})");
    Json s = b.ok("settings_read", {{"scope", shell("bash")}});
    EXPECT_EQ(s["origins"]["font_size"], "host");
    EXPECT_EQ(s["origins"]["theme"], "global");
    EXPECT_EQ(s["own"], Json::array({"font_size"}));

    // Resetting counts what the layer set, touches no other layer, and leaves "{}".
    EXPECT_EQ(b.ok("settings_reset_all", {{"scope", global()}}), 6);
    EXPECT_EQ(b.ok("settings_reset_all", {{"scope", global()}}), 0);
    EXPECT_EQ(b.stored(global_row), "{}");
    EXPECT_EQ(b.stored("SELECT value FROM app_setting WHERE key = 'shell_profile:bash'"), R"({"font_size":15.5})");
}

TEST(Settings, OriginsFollowTheGroupChainDownToTheHost) {
    InventoryBridge b;
    // The ids in the trailing comments follow from the fresh database, which numbers its rows from
    // 1. The scopes below rely on them, so adding a group or host in between would shift them.
    b.ok("group_add", {{"name", "A"}});                  // 1
    b.ok("group_add", {{"parentId", 1}, {"name", "B"}}); // 2
    b.ok("group_add", {{"parentId", 2}, {"name", "C"}}); // 3
    b.ok("host_add", {{"draft", {{"group_id", 3}, {"label", "h"}, {"hostname", "h"}, {"port", 22}}}});
    // Without a `group_id` this host, number 2, belongs to no group and can inherit from the
    // global layer only.
    b.ok("host_add", {{"draft", {{"label", "loose"}, {"hostname", "l"}, {"port", 22}}}});
    b.ok("settings_write", write_args(global(), "theme", "G"));
    b.ok("settings_write", write_args(global(), "term_type", "vt100"));
    b.ok("settings_write", write_args(group(1), "theme", "A"));
    b.ok("settings_write", write_args(group(1), "font_size", 13));
    b.ok("settings_write", write_args(group(3), "font_size", 15));
    b.ok("settings_write", write_args(host(1), "cursor_style", "bar"));
    b.ok("settings_write", write_args(host(1), "key_file", ""));

    Json r = b.ok("settings_read", {{"scope", host(1)}});
    struct {
        const char* key;
        Json value;
        const char* origin;
    } expected[] = {
        {"theme", "A", "group"},          {"font_size", 15.0, "group"},  {"cursor_style", "bar", "host"},
        {"key_file", "", "host"},         {"term_type", "vt100", "global"}, {"scrollback_lines", 10000, "default"},
        {"tab_color", nullptr, "default"},
    };
    // The layer nearest to the host wins. `font_size` is 13 in group 1 and 15 in group 3, so host
    // 1 gets 15.0; `theme` is "G" globally and "A" in group 1, so it gets "A". The origin says
    // "group" for both, without telling which group. The empty `key_file` counts as set by the
    // host, while `tab_color`, set nowhere, resolves to null from the defaults.
    for (const auto& e : expected) {
        EXPECT_EQ(r["resolved"][e.key], e.value) << e.key;
        EXPECT_EQ(r["origins"][e.key], e.origin) << e.key;
    }
    EXPECT_EQ(r["own"], Json::parse(R"(["cursor_style","key_file"])"));

    // The group in the middle sees its ancestors only; a host without a group sees the global layer.
    Json mid = b.ok("settings_read", {{"scope", group(2)}});
    // Group 2 sets nothing itself and takes 13 from its parent, group 1. The 15 of group 3 lies
    // below it and must not leak upwards.
    EXPECT_EQ(mid["resolved"]["font_size"].dump(), "13.0");
    EXPECT_EQ(mid["own"], Json::array());
    Json loose = b.ok("settings_read", {{"scope", host(2)}});
    EXPECT_EQ(loose["resolved"]["theme"], "G");
    EXPECT_EQ(loose["origins"]["theme"], "global");

    // The layer text of the host as stored.
    EXPECT_EQ(b.stored("SELECT profile_json FROM host WHERE id = 1"), R"({"key_file":"","cursor_style":"bar"})");
    // With the host's two keys gone, no group and no global value exists for `cursor_style`, so
    // its origin falls all the way back to the default.
    EXPECT_EQ(b.ok("settings_reset_all", {{"scope", host(1)}}), 2);
    EXPECT_EQ(b.ok("settings_read", {{"scope", host(1)}})["origins"]["cursor_style"], "default");
}

TEST(Settings, SchemaListsEverySettingWithTheBuiltInDefaults) {
    InventoryBridge b;
    Json schema = b.ok("settings_schema");
    ASSERT_EQ(schema.size(), 2u);
    // The page receives the members in this order, so the first one is checked by name and not
    // merely for being there.
    EXPECT_EQ(schema.begin().key(), "settings");
    const Json& rows = schema["settings"];
    // A new setting changes this number, the count of its kind below and the number of defaults.
    // If it offers choices, its key also belongs in the list of those that do, at its place in the
    // schema.
    ASSERT_EQ(rows.size(), 95u);
    EXPECT_EQ(rows.front().dump(),
              R"({"key":"auth_method","category":"Session","label":"Authentication method","help":"How to prove who )"
              R"(you are. Key files may be OpenSSH or PuTTY .ppk — the format is read from the file, not its name.",)"
              R"("kind":"text","choices":["password","key","agent","keyboard-interactive"],"planned":false})");
    EXPECT_EQ(rows.back().dump(),
              R"({"key":"serial_flow_control","category":"Connection/Serial","label":"Flow control","help":"",)"
              R"("kind":"text","choices":["none","xon-xoff","rts-cts","dsr-dtr"],"planned":false})");
    // What the user reads must not promise what this build cannot do.
    for (const Json& row : rows) {
        if (row["key"] == "terminal_modes") {
            EXPECT_EQ(row["help"], "Comma-separated `MODE=value` pairs for the PTY. Not sent by this build (its SSH library "
                                   "cannot send terminal modes): unknown items are still reported, and the server's own "
                                   "defaults apply.");
        }
    }
    std::vector<std::string> with_choices;
    std::map<std::string, int> kinds;
    for (const Json& row : rows) {
        EXPECT_EQ(row["planned"], false);
        ++kinds[row["kind"]];
        if (!row["choices"].empty()) with_choices.push_back(row["key"]);
    }
    // The keys were gathered while walking the rows, so this checks their order in the schema as
    // well as which settings offer choices.
    EXPECT_EQ(with_choices, (std::vector<std::string>{"auth_method", "close_on_exit", "log_mode", "function_key_mode",
                                                      "bell_mode", "resize_action", "cursor_style",
                                                      "rect_select_modifier", "address_family", "proxy_type",
                                                      "proxy_dns", "serial_parity", "serial_flow_control"}));
    // The counts add up to the 95 rows: 41 + 3 + 17 + 21 + 11 + 2.
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"bool", 41}, {"f32", 3}, {"optional_text", 17}, {"text", 21},
                                                 {"u32", 11}, {"u64", 2}}));

    const Json& defaults = schema["defaults"];
    // One member for each of the 95 settings plus `origins`. A setting without a default value is
    // present as null, as `key_file` shows, and is not left out.
    EXPECT_EQ(defaults.size(), 96u);
    EXPECT_EQ(defaults["line_height"].dump(), "1.2");
    EXPECT_EQ(defaults["kex_preference"], "curve25519,ecdh,dh-group-exchange,dh-group14");
    EXPECT_EQ(defaults["key_file"], nullptr);
    for (auto& [k, origin] : defaults["origins"].items()) EXPECT_EQ(origin, "default") << k;

    // The schema describes the built-in defaults, so a value set by the user must not change any
    // part of it.
    b.ok("settings_write", write_args(global(), "theme", "Other"));
    EXPECT_EQ(b.ok("settings_schema"), schema);
}

TEST(Appearance, CarriesAllFiftyMembersFromTheResolvedSettings) {
    InventoryBridge b;
    b.ok("group_add", {{"name", "prod"}});
    b.ok("host_add", {{"draft", {{"group_id", 1}, {"label", "h"}, {"hostname", "h"}, {"port", 22}}}});
    // Nothing has been set yet, so the host shows the defaults throughout. Comparing the whole
    // text fixes the camel-case names, the order of the members and the form of the numbers (12.0,
    // but 80) in one go.
    EXPECT_EQ(
        b.ok("appearance_get", {{"scope", host(1)}}).dump(),
        R"({"theme":"Qarn Dark","fontFamily":"Cascadia Mono","fontSize":12.0,"lineHeight":1.2,"ligatures":false,)"
        R"("backgroundOpacity":1.0,"tabColor":null,"foregroundColor":null,"backgroundColor":null,"cursorColor":null,)"
        R"("cursorStyle":"block","cursorBlink":true,"scrollbackLines":10000,"scrollOnOutput":false,)"
        R"("scrollOnKeypress":true,"scrollbarVisible":true,"copyOnSelect":true,"pasteOnRightClick":true,)"
        R"("confirmMultilinePaste":true,"wordCharacters":"-A-Za-z0-9_.@~","rectSelectModifier":"alt",)"
        R"("bellMode":"visual","bellTaskbarFlash":true,"disableRemoteTitle":false,"altSendsEscape":true,)"
        R"("backspaceIsDelete":true,"disableBracketedPaste":false,"disableAltScreen":false,"warnOnClose":true,)"
        R"("autoWrap":true,"applicationCursorKeys":false,"applicationKeypad":false,"implicitCrInLf":false,)"
        R"("implicitLfInCr":false,"disableMouseReporting":false,"disableRemoteResize":false,"localEcho":false,)"
        R"("localLineEditing":false,"answerback":"Vorlantique","bellOverloadOff":true,"windowTitle":null,)"
        R"("closeOnExit":"clean","initialCols":80,"initialRows":24,"resizeAction":"reflow",)"
        R"("eraseToScrollback":true,"ctrlAltIsAltgr":false,"functionKeyMode":"xterm","autoReconnect":false,)"
        R"("reconnectAttempts":3})");

    // These writes spread over three layers so that the two reads can tell them apart: host 1 must
    // combine its group's values with the global ones, and the shell must combine the global ones
    // with its own.
    b.ok("settings_write", write_args(group(1), "tab_color", "#2F9E5C"));
    b.ok("settings_write", write_args(group(1), "reconnect_attempts", 5));
    b.ok("settings_write", write_args(global(), "auto_reconnect", true));
    b.ok("settings_write", write_args(global(), "close_on_exit", "never"));
    b.ok("settings_write", write_args(shell("zsh"), "line_height", 1.5));
    Json h = b.ok("appearance_get", {{"scope", host(1)}});
    EXPECT_EQ(h["tabColor"], "#2F9E5C");
    EXPECT_EQ(h["reconnectAttempts"], 5);
    EXPECT_EQ(h["autoReconnect"], true);
    EXPECT_EQ(h["closeOnExit"], "never");
    Json s = b.ok("appearance_get", {{"scope", shell("zsh")}});
    EXPECT_EQ(s.size(), 50u);
    EXPECT_EQ(s["tabColor"], nullptr);     // a group layer never reaches a shell
    // The default shows here, not the 5 that was written for the group.
    EXPECT_EQ(s["reconnectAttempts"], 3);
    EXPECT_EQ(s["autoReconnect"], true);
    EXPECT_EQ(s["lineHeight"].dump(), "1.5");

    // The group was the only layer with a tab colour, so clearing it there takes the host back to
    // null.
    b.ok("settings_write", write_args(group(1), "tab_color", nullptr));
    EXPECT_EQ(b.ok("appearance_get", {{"scope", host(1)}})["tabColor"], nullptr);
}

// The window runs in the user's locale (GTK sets it at start-up); what the page receives must not
// follow it. A German locale writes one and a fifth as "1,2".
TEST(Appearance, FloatsDoNotFollowTheUsersNumberFormat) {
    TempDir locales;
    // The locale is compiled into a temporary directory, so the test does not depend on a German
    // locale being installed for the system.
    std::string build = "localedef -i de_DE -f UTF-8 " + (locales / "de_DE.UTF-8").string();
    ASSERT_EQ(std::system(build.c_str()), 0) << "needs localedef and the locales package";
    // Sets the number format for the length of the test. A failed ASSERT returns from the test
    // function at once, so the way back has to be in a destructor; otherwise every later test in
    // this process would run with the comma.
    struct UserLocale {
        explicit UserLocale(const TempDir& dir) {
            // LOCPATH tells the C library where to look for locales and has to be set before
            // setlocale searches for the name.
            setenv("LOCPATH", dir.path().c_str(), 1);
            // setlocale returns null when it cannot find the locale. The result is kept for a
            // check outside, since a fatal googletest assertion cannot be used in a constructor.
            active = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
        }
        ~UserLocale() {
            std::setlocale(LC_NUMERIC, "C");
            unsetenv("LOCPATH");
        }
        bool active;
    } user_locale(locales);
    ASSERT_TRUE(user_locale.active);

    // The locale belongs to the process, so the back end has to run inside this one to be exposed
    // to it.
    InProcessBackEnd back_end;
    ASSERT_TRUE(back_end.call("settings_write", write_args(global(), "font_size", 10.5)).ok);
    Json look = back_end.call("appearance_get", {{"scope", global()}}).value;
    // 10.5 has made the way through storage and back, whereas 1.2 is a built-in default; both must
    // reach the page with a point.
    EXPECT_EQ(look["fontSize"].dump(), "10.5");
    EXPECT_EQ(look["lineHeight"].dump(), "1.2");
}

// A layer that cannot be read must fail the command: taking it as empty would make the write
// that follows wipe every other key of that layer.
TEST(Settings, AFailedLayerReadFailsTheCommandAndKeepsTheLayer) {
    InProcessBackEnd back_end;
    auto call = [&](const std::string& cmd, Json args) { return back_end.call(cmd, std::move(args)); };
    ASSERT_TRUE(call("settings_write", write_args(global(), "theme", "Kept")).ok);
    ASSERT_TRUE(call("settings_write", write_args(shell("sh"), "theme", "Kept")).ok);

    // Reads of the stored layers are refused; writing them still works.
    sqlite3* conn = back_end.app().states().db->conn.handle();
    sqlite3_set_authorizer(
        conn,
        [](void*, int action, const char* table, const char* column, const char*, const char*) {
            // The action has to be tested first. For other actions SQLite may pass null for these
            // names, and a string_view must not be built from a null pointer.
            bool layer_read = action == SQLITE_READ && std::string_view(table) == "app_setting" &&
                              std::string_view(column) == "value";
            // SQLITE_DENY makes SQLite reject the whole statement while preparing it, and the
            // commands must hand on its message word for word. SQLITE_IGNORE would not do here, as
            // it lets the read go on with NULL in place of the value.
            return layer_read ? SQLITE_DENY : SQLITE_OK;
        },
        nullptr);
    // Both layers kept in this table are tried with the two commands that change a layer and the
    // two that only read. The reset is expected to fail too: its answer is a count of what the
    // layer set, which cannot be had without the stored value.
    for (Json scope : {global(), shell("sh")}) {
        for (auto [cmd, args] : std::vector<std::pair<std::string, Json>>{
                 {"settings_write", write_args(scope, "font_size", 14)},
                 {"settings_reset_all", {{"scope", scope}}},
                 {"settings_read", {{"scope", scope}}},
                 {"appearance_get", {{"scope", scope}}}}) {
            Reply r = call(cmd, args);
            EXPECT_FALSE(r.ok) << cmd << " " << scope.dump();
            EXPECT_EQ(r.value, "access to app_setting.value is prohibited") << cmd;
        }
    }
    // The refusal must be lifted first, or the reads that check the layers would fail as well.
    sqlite3_set_authorizer(conn, nullptr, nullptr);
    Reply g = call("settings_read", {{"scope", global()}});
    // `theme` alone means two things: the old key survived, and the `font_size` of the refused
    // write was not stored.
    EXPECT_EQ(g.value["own"], Json::array({"theme"}));
    EXPECT_EQ(call("settings_read", {{"scope", shell("sh")}}).value["own"], Json::array({"theme"}));
}

// Nothing stops a user from starting a second copy of the program on the same data: every change
// of a stored layer reads and writes it as one unit, so neither copy's answered writes are lost.
TEST(Settings, TwoRunningCopiesLoseNoWrite) {
    InventoryBridge first;
    // Both processes open the data directory of the first, so all three work on one database file.
    test::BridgeProcess second(first.host.data_home()), third(first.host.data_home());
    first.ok("group_add", {{"name", "prod"}});
    first.ok("host_add", {{"draft", {{"label", "h"}, {"hostname", "h"}, {"port", 22}}}});
    // Flags for the first two copies, free texts for the third (none that the accent or
    // authentication commands set).
    std::vector<std::string> flags, texts;
    // The keys come from the schema so that the test need not list sixty names. Settings with
    // choices are passed over because "v" would not be a permitted value for them, and `tab_color`
    // and `key_file` because the second copy sets them through other commands, which would upset
    // the counts below.
    Json schema = first.ok("settings_schema");
    for (const Json& row : schema["settings"]) {
        std::string key = row["key"];
        if (row["kind"] == "bool") flags.push_back(key);
        else if (row["kind"] != "f32" && row["kind"].get<std::string>().ends_with("text") && row["choices"].empty() &&
                 key != "tab_color" && key != "status_flag" && key != "key_file")
            texts.push_back(key);
    }
    // The loop uses flags 0 to 39 and texts 0 to 19, so shorter lists would be indexed past their
    // end.
    ASSERT_GE(flags.size(), 40u);
    ASSERT_GE(texts.size(), 20u);

    // Each copy sends its calls without waiting for answers, so the three interleave.
    std::vector<std::pair<test::BridgeProcess*, std::int64_t>> sent;
    // An answer can be found only through the copy that was asked, so each call id is kept
    // together with its process.
    auto send = [&](test::BridgeProcess& copy, const std::string& cmd, Json args) {
        sent.emplace_back(&copy, copy.send(cmd, std::move(args)));
    };
    // Each round sends nine calls, 180 in all. No two copies write the same key of the same layer,
    // so every key must be there at the end, whatever order the writes happen to land in.
    for (int i = 0; i < 20; ++i) {
        for (Json scope : {global(), group(1), host(1)}) {
            send(first.host, "settings_write", write_args(scope, flags[i], true));
            send(third, "settings_write", write_args(scope, texts[i], "v"));
        }
        send(second, "settings_write", write_args(global(), flags[20 + i], true));
        // The digit keeps the colour at six places for i above 9. The value changes from round to
        // round, but it is one key and counts once.
        send(second, "group_set_accent", {{"id", 1}, {"tabColor", "#00000" + std::to_string(i % 10)}});
        send(second, "host_set_auth", {{"id", 1}, {"method", "key"}, {"keyFile", "/k/" + std::to_string(i)}});
    }
    // Every answer is awaited before the layers are read, since a write still under way would look
    // like a lost one.
    for (auto [copy, id] : sent) EXPECT_TRUE(copy->wait_answer(id).contains("ok"));

    Json global_own = first.ok("settings_read", {{"scope", global()}})["own"];
    // Twenty flags from the first copy, twenty texts from the third and another twenty flags from
    // the second make sixty. If a copy wrote back a layer it had read before another's change,
    // that change would vanish and the number would be lower.
    EXPECT_EQ(global_own.size(), 60u) << global_own.dump();
    Json group_own = first.ok("settings_read", {{"scope", group(1)}})["own"];
    EXPECT_EQ(group_own.size(), 41u) << group_own.dump();  // forty keys and the tab colour
    Json host_own = first.ok("settings_read", {{"scope", host(1)}})["own"];
    EXPECT_EQ(host_own.size(), 42u) << host_own.dump();  // forty keys, the method and the key file
}

// A layer that another tool stored badly must not lock the user out: resetting it does not read
// it first, and what the reader cannot take is named in the program's own words.
TEST(Settings, AMalformedStoredLayerCanBeResetAndIsNamedInOurWords) {
    InventoryBridge b;
    b.ok("tree_load");  // the host has created the database
    // Writes the row over a connection of its own, past all checks of the back end. From the
    // second case on the row already exists, left as "{}" by the reset, hence the update on
    // conflict.
    auto store_global = [&](std::string_view text) {
        auto db = b.open_db();
        db.prepare("INSERT INTO app_setting (key, value) VALUES ('global_profile', ?1)\n"
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
            .bind(1, text)
            .run();
    };
    // In the first case the repeated `theme` counts once, which with `font_size` makes two. The
    // second text is nine characters long, so the parser reports the end of input at column 10. In
    // the third, the byte e9 starts a longer UTF-8 sequence that the closing quote breaks off.
    // Text that cannot be parsed counts as zero keys.
    struct {
        std::string stored;
        std::string read_error;
        int cleared;  // what the reset reports the layer set
    } cases[] = {
        {R"({"theme":"a","theme":"b","font_size":12})", "duplicate field `theme`", 2},
        {R"({"theme":)", "parse error at line 1, column 10: syntax error while parsing value - unexpected end of input; "
                         "expected '[', '{', or a literal", 0},
        {"{\"theme\":\"caf\xe9\"}", "the stored settings are not valid UTF-8", 0},
    };
    for (const auto& c : cases) {
        store_global(c.stored);
        EXPECT_EQ(b.err("settings_read", {{"scope", global()}}), c.read_error);
        // The write has to fail and leave the text alone. The count of two in the first case shows
        // that it did: a layer replaced by the new `theme` would count one.
        EXPECT_EQ(b.err("settings_write", write_args(global(), "theme", "x")), c.read_error);
        EXPECT_EQ(b.ok("settings_reset_all", {{"scope", global()}}), c.cleared) << c.stored;
        // After the reset the layer is readable again, so the user can go on changing settings
        // without any repair of the database.
        EXPECT_EQ(b.ok("settings_read", {{"scope", global()}})["own"], Json::array());
        EXPECT_EQ(b.stored("SELECT value FROM app_setting WHERE key = 'global_profile'"), "{}");
    }
}
