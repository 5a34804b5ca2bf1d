// Snippets, variables, playbooks and trigger rules as the page's panels use them, through the real
// bridge host on a real inventory file: every reply and failure text, positions and moves, the
// placeholder grammar, the variable name rule and how playbook targets resolve.
#include "store/snippets.h"
#include "tests/support/inventory_bridge.h"

using namespace vrlq;
using vrlq::test::InventoryBridge;

namespace {

// The default body is not blank and the description is sent empty, so a draft built here is
// refused only for the name or body a test passes on purpose.
Json snippet(const std::string& name, const std::string& body = "uptime") {
    return Json{{"name", name}, {"body", body}, {"description", ""}};
}

// id:position pairs of the list, in list order.
std::string positions(InventoryBridge& b) {
    // Id and position go into one string, so a single comparison checks the order of the list and
    // the stored numbers together. An empty list gives an empty string.
    std::string out;
    for (const Json& s : b.ok("snippets_list")) {
        if (!out.empty()) out += ' ';
        out += std::to_string(s["id"].get<int>()) + ":" + std::to_string(s["position"].get<int>());
    }
    return out;
}

}  // namespace

// The steps build on each other: ids 1, 2 and 3 come from the order of the adds on a fresh
// inventory, and later steps refer to them by number.
TEST(Snippets, AddListUpdateDeleteWithTheirTexts) {
    InventoryBridge b;
    EXPECT_EQ(b.ok("snippets_list"), Json::array());
    // Name and description lose their outer blanks, but the body is kept byte for byte, so the
    // newline after "df -h" survives.
    EXPECT_EQ(b.ok("snippet_add", {{"draft", {{"name", "  disk  "}, {"body", "df -h\n"}, {"description", " space "}}}}), 1);
    // Comparing the dumped text rather than the parsed value also pins the order of the fields in
    // the reply.
    EXPECT_EQ(b.ok("snippets_list").dump(), R"([{"id":1,"name":"disk","body":"df -h\n","description":"space","position":1}])");

    // Two-element array form and a missing description both leave the description empty; a body
    // of blanks is a command.
    EXPECT_EQ(b.ok("snippet_add", {{"draft", Json::array({"blank", "   "})}}), 2);
    EXPECT_EQ(b.ok("snippet_add", {{"draft", {{"name", "x"}, {"body", "y"}}}}), 3);
    Json list = b.ok("snippets_list");
    EXPECT_EQ(list[1]["body"], "   ");
    EXPECT_EQ(list[1]["description"], "");
    EXPECT_EQ(list[2]["description"], "");

    // An update trims the name as an add does, accepts the same body of blanks and leaves the
    // position at 2.
    b.ok("snippet_update", {{"id", 2}, {"draft", {{"name", " renamed "}, {"body", "   "}, {"description", "d"}}}});
    EXPECT_EQ(b.ok("snippets_list")[1].dump(), R"({"id":2,"name":"renamed","body":"   ","description":"d","position":2})");

    // The rows also pin the order of the checks. Id 99 with an empty body reports the body, so the
    // draft is checked before the row is looked up; only a valid draft gets as far as the missing
    // id.
    struct {
        const char* cmd;
        Json args;
        const char* error;
    } cases[] = {
        {"snippet_add", {{"draft", snippet("   ")}}, "a snippet needs a name"},
        {"snippet_add", {{"draft", snippet("n", "")}}, "a snippet needs something to run"},
        {"snippet_add", {{"draft", snippet(" ", "")}}, "a snippet needs a name"},  // name first
        {"snippet_update", {{"id", 99}, {"draft", snippet("n", "")}}, "a snippet needs something to run"},
        {"snippet_update", {{"id", 99}, {"draft", snippet("n")}}, "no snippet with id 99"},
        {"snippet_delete", {{"id", 99}}, "no snippet with id 99"},
        {"snippet_move", {{"id", 99}, {"delta", 1}}, "no snippet with id 99"},
        {"snippet_add", {{"draft", "x"}},
         "invalid args `draft` for command `snippet_add`: invalid type: string \"x\", expected struct SnippetDraft"},
        {"snippet_add", {{"draft", {{"name", "n"}}}}, "invalid args `draft` for command `snippet_add`: missing field `body`"},
        {"snippet_add", {{"draft", Json::array({"a", "b", "c", "d"})}},
         "invalid args `draft` for command `snippet_add`: invalid length 4, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(b.err(c.cmd, c.args), c.error) << c.cmd << " " << c.args.dump();

    b.ok("snippet_delete", {{"id", 1}});
    EXPECT_EQ(b.err("snippet_delete", {{"id", 1}}), "no snippet with id 1");
    // An update of a deleted id fails instead of bringing the row back.
    EXPECT_EQ(b.err("snippet_update", {{"id", 1}, {"draft", snippet("back")}}), "no snippet with id 1");
    // A delete leaves a gap: the remaining rows keep positions 2 and 3 and are not renumbered from
    // 1.
    EXPECT_EQ(positions(b), "2:2 3:3");
}

// Two numbering schemes meet here. An add takes the largest position plus one, starting at 1,
// while a move that changes something rewrites all rows from 0 in list order. Both must keep the
// list order intact when mixed.
TEST(Snippets, PositionsAndMoves) {
    InventoryBridge b;
    for (const char* n : {"a", "b", "c"}) b.ok("snippet_add", {{"draft", snippet(n)}});
    EXPECT_EQ(positions(b), "1:1 2:2 3:3");

    // Out of range: nothing changes, not even the numbering.
    b.ok("snippet_move", {{"id", 1}, {"delta", -1}});
    b.ok("snippet_move", {{"id", 3}, {"delta", 1}});
    // Id 3 stands at index 2, and 2 plus the largest 64-bit value does not fit in 64 bits. The
    // move has to count this as out of range rather than wrap round to a valid index.
    b.ok("snippet_move", {{"id", 3}, {"delta", std::numeric_limits<std::int64_t>::max()}});
    b.ok("snippet_move", {{"id", 1}, {"delta", std::numeric_limits<std::int64_t>::min()}});
    EXPECT_EQ(positions(b), "1:1 2:2 3:3");

    // One move renumbers all; the next new snippet continues above.
    b.ok("snippet_move", {{"id", 2}, {"delta", 1}});
    // Ids 2 and 3 change places, giving the order 1, 3, 2, and each row then gets its index as its
    // position.
    EXPECT_EQ(positions(b), "1:0 3:1 2:2");
    EXPECT_EQ(b.ok("snippet_add", {{"draft", snippet("d")}}), 4);
    // The largest position after the renumbering is 2, so the new snippet gets 3, not 4 as a count
    // of the rows would suggest.
    EXPECT_EQ(positions(b), "1:0 3:1 2:2 4:3");

    // A delta of 2 exchanges, it does not shift.
    b.ok("snippet_move", {{"id", 1}, {"delta", 2}});
    // From the order 1, 3, 2, 4 the exchange of indexes 0 and 2 gives 2, 3, 1, 4. Shifting id 1
    // down two places would have given 3, 2, 1, 4.
    EXPECT_EQ(positions(b), "2:0 3:1 1:2 4:3");

    // Positions 5, 9, 9: equal positions list by name in byte order, capitals first.
    b.open_db().exec("DELETE FROM snippet; INSERT INTO snippet (id, name, body, position) VALUES"
                     " (1, 'z', 'x', 5), (2, 'b', 'x', 9), (3, 'B', 'x', 9);");
    EXPECT_EQ(positions(b), "1:5 3:9 2:9");
    // The move works on places in the list, not on stored positions. Ids 3 and 2 both hold 9, so
    // swapping those two numbers would change nothing; swapping the places and renumbering all
    // rows makes the move take effect.
    b.ok("snippet_move", {{"id", 3}, {"delta", 1}});
    EXPECT_EQ(positions(b), "1:0 2:1 3:2");

    // The largest position decides the next one, whichever scheme put it there.
    b.open_db().exec("UPDATE snippet SET position = 7 WHERE id = 1");
    EXPECT_EQ(b.ok("snippet_add", {{"draft", snippet("e")}}), 4);
    // The positions are now 1, 2 and 7, so the new row gets 8 and comes last, at index 3.
    EXPECT_EQ(b.ok("snippets_list")[3]["position"], 8);
}

TEST(Snippets, PlaceholderGrammar) {
    // Each expected entry is name, start and end. The offsets count bytes, take in both braces,
    // and the end is one past the closing brace: in "{a{b}}" the inner "{b}" covers bytes 2 to 4,
    // giving 2 and 5. The two-byte letter in the third row likewise makes its placeholder start at
    // 2. A "$" directly before the brace rules a placeholder out, but a space between them does
    // not.
    struct {
        const char* text;
        std::vector<std::tuple<std::string, std::size_t, std::size_t>> found;
    } cases[] = {
        {"{a{b}}", {{"b", 2, 5}}},
        {"{{name}}", {{"name", 1, 7}}},
        {"\xC3\xA9{x}", {{"x", 2, 5}}},
        {"${HOME} $${x} $ {y}", {{"y", 16, 19}}},
        {"{} {site name} {a.b} {\xC3\xA9} {a\nb}", {}},
        {"{open and {closed_1-x}", {{"closed_1-x", 10, 22}}},
        {"no closing {brace", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::tuple<std::string, std::size_t, std::size_t>> got;
        for (const auto& p : store::find_placeholders(c.text)) got.emplace_back(p.name, p.start, p.end);
        EXPECT_EQ(got, c.found) << c.text;
    }
    // A long run of "{" is read once, not searched to its end again for each brace: without that,
    // these bodies would take hours.
    std::string braces(8 << 20, '{');
    EXPECT_TRUE(store::find_placeholders(braces).empty());
    // The brace nearest to the name opens the placeholder, so the long run before it is plain text
    // and does not hide "last".
    EXPECT_EQ(store::placeholder_names(braces + "{last}"), std::vector<std::string>{"last"});
}

TEST(Snippets, PlaceholdersFillAndApplyVariables) {
    InventoryBridge b;
    // Names come back once each, in order of first use, and the shell's own ${HOME} is not among
    // them.
    EXPECT_EQ(b.ok("snippet_placeholders", {{"body", "{bench} ${HOME} {site} {bench}"}}), Json::array({"bench", "site"}));
    // Case counts, so "A" and "a" are two placeholders with separate values.
    EXPECT_EQ(b.ok("snippet_placeholders", {{"body", "{A} {a} {A}"}}), Json::array({"A", "a"}));

    // A placeholder with no value stays in the text as written, whereas one with an empty value
    // disappears. Keys are bare names, so a key written with braces matches nothing, and ${HOME}
    // stays even when a value for HOME is sent.
    struct {
        const char* body;
        Json values;
        const char* filled;
    } fills[] = {
        {"cd {dir} && ls {other}", {{"dir", "/srv"}}, "cd /srv && ls {other}"},
        {"echo ${HOME} {x}", {{"HOME", "no"}, {"x", "y"}}, "echo ${HOME} y"},
        {"[{gone}]", {{"gone", ""}}, "[]"},
        {"{{name}}", {{"name", "v"}}, "{v}"},
        {"{a} {b}", {{"a", "{b}"}, {"b", "B"}}, "{b} B"},  // values are not scanned again
        {"{x}", {{"{x}", "braced key"}}, "{x}"},
        {"{} {a b} {a.b}", {{"a", "1"}}, "{} {a b} {a.b}"},
    };
    for (const auto& f : fills)
        EXPECT_EQ(b.ok("snippet_fill", {{"body", f.body}, {"values", f.values}}), f.filled) << f.body;
    // Values have to be strings already: a number is refused, not turned into text.
    EXPECT_EQ(b.err("snippet_fill", {{"body", "x"}, {"values", {{"a", 1}}}}),
              "invalid args `values` for command `snippet_fill`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(b.err("snippet_fill", {{"body", "x"}, {"values", "a"}}),
              "invalid args `values` for command `snippet_fill`: invalid type: string \"a\", expected a map");

    b.ok("variable_set", {{"name", "site_name"}, {"value", "erp.example"}});
    // A variable set to nothing differs from one that is not set: below, {empty} vanishes from the
    // command while {unset} remains visible.
    b.ok("variable_set", {{"name", "empty"}, {"value", ""}});
    EXPECT_EQ(b.ok("snippet_apply_variables", {{"body", "bench --site {site_name} migrate{empty} {unset} ${HOME}"}}),
              "bench --site erp.example migrate {unset} ${HOME}");
    EXPECT_EQ(b.ok("snippet_apply_variables", {{"body", "plain"}}), "plain");
}

// A fill whose result would pass 16 MiB is refused before it is built: a large value used many
// times would otherwise take the machine's memory.
TEST(Snippets, AFillLargerThanItsBoundIsRefusedBeforeItIsBuilt) {
    InventoryBridge b;
    // One MiB per use makes the sums exact: sixteen uses come to 16,777,216 bytes, which is the
    // bound itself.
    const std::string mib(std::size_t{1} << 20, 'v');
    std::string sixteen, thousand;
    for (int i = 0; i < 16; ++i) sixteen += "{v}";
    for (int i = 0; i < 1000; ++i) thousand += "{v} ";
    const char* refused = "the filled snippet would be larger than 16 MiB — use shorter variables or fewer placeholders";
    // The bound is inclusive, so a result of exactly 16 MiB is still filled.
    EXPECT_EQ(b.ok("snippet_fill", {{"body", sixteen}, {"values", {{"v", mib}}}}).get<std::string>().size(),
              std::size_t{16} << 20);
    // Literal text counts as well as values: the single "!" takes the result one byte past the
    // bound.
    EXPECT_EQ(b.err("snippet_fill", {{"body", sixteen + "!"}, {"values", {{"v", mib}}}}), refused);
    b.ok("variable_set", {{"name", "v"}, {"value", mib}});
    // Stored variables are held to the same bound as values sent with the call. Here the result
    // would be about 1000 MiB from a body of only 4000 bytes.
    EXPECT_EQ(b.err("snippet_apply_variables", {{"body", thousand}}), refused);
    // The limit is on the result, not on the variable, so the same large value used once goes
    // through.
    EXPECT_EQ(b.ok("snippet_apply_variables", {{"body", "{v}"}}), mib);
}

TEST(Snippets, VariableNamesAndCommands) {
    InventoryBridge b;
    // The text starts with a closing backtick because each expected failure is built as a
    // backtick, the cleaned name and then this rule.
    const std::string rule = "` cannot be a variable name — use letters, digits, underscores and hyphens, as in {site_name}";
    // Outer blanks and braces are removed before the name is judged, including blanks inside the
    // braces, so "{ Web-1 }" becomes "Web-1". Failure texts quote the cleaned name: "{a.b}" is
    // reported as "a.b". When nothing is left, the name counts as missing rather than invalid.
    struct {
        const char* raw;
        std::string reply;  // the bare name, or the failure text
        bool ok;
    } names[] = {
        {"site_name", "site_name", true},
        {"  {site_name}  ", "site_name", true},
        {"{{site_name}}", "site_name", true},
        {"{ Web-1 }", "Web-1", true},
        {"a b", "`a b" + rule, false},
        {"{a.b}", "`a.b" + rule, false},
        {"caf\xC3\xA9", "`caf\xC3\xA9" + rule, false},
        {"{}", "a variable needs a name", false},
        {"   ", "a variable needs a name", false},
        {"{{ }}", "a variable needs a name", false},
    };
    for (const auto& n : names) {
        Json args = {{"name", n.raw}, {"value", "v"}};
        if (n.ok) EXPECT_EQ(b.ok("variable_set", args), n.reply) << n.raw;
        else EXPECT_EQ(b.err("variable_set", args), n.reply) << n.raw;
    }

    // One row per name; the second value wins; values are stored as sent.
    b.ok("variable_set", {{"name", "site_name"}, {"value", " two "}});
    b.ok("variable_set", {{"name", "Zed"}, {"value", ""}});
    // The list is in byte order, so capitals come before small letters: "Web-1", "Zed",
    // "site_name". The three spellings of site_name above wrote to one row.
    EXPECT_EQ(b.ok("variables_list").dump(),
              R"([{"name":"Web-1","value":"v"},{"name":"Zed","value":""},{"name":"site_name","value":" two "}])");

    // The new name is cleaned before the clash is looked for, so braces do not get round an
    // existing name. Renaming a variable to its own name, as in the next call, is not a clash.
    EXPECT_EQ(b.err("variable_rename", {{"from", "Zed"}, {"to", "{site_name}"}}), "`site_name` already exists");
    EXPECT_EQ(b.ok("variable_rename", {{"from", "Zed"}, {"to", "{Zed}"}}), "Zed");
    EXPECT_EQ(b.ok("variable_rename", {{"from", "{Zed}"}, {"to", "zed"}}), "zed");
    // Renaming a variable that does not exist replies with the new name but creates no row; the
    // count at the end of the test shows it.
    EXPECT_EQ(b.ok("variable_rename", {{"from", "never"}, {"to", "other"}}), "other");
    EXPECT_EQ(b.err("variable_rename", {{"from", "a b"}, {"to", "x"}}), "`a b" + rule);
    EXPECT_EQ(b.err("variable_rename", {{"from", "x"}, {"to", ""}}), "a variable needs a name");

    // The name is cleaned here too, and the reply tells whether a row was removed, so a second
    // delete gives false instead of a failure.
    EXPECT_EQ(b.ok("variable_delete", {{"name", "{zed}"}}), true);
    EXPECT_EQ(b.ok("variable_delete", {{"name", "zed"}}), false);
    EXPECT_EQ(b.err("variable_delete", {{"name", "{}"}}), "a variable needs a name");
    // Web-1 and site_name remain. A row for "other" would have made this three.
    EXPECT_EQ(b.ok("variables_list").size(), 2u);
}

TEST(Playbooks, SaveListDeleteAndValidation) {
    InventoryBridge b;
    // Only the name is trimmed. Commands and targets are stored as sent, comment lines and
    // carriage returns included, so the panel can show the text again unchanged.
    Json draft = {{"name", " deploy "}, {"commands", "# note\n  git pull\r\n"}, {"targets", "web-1\n"}};
    // A null id and an absent id, as in the next call, both mean a new playbook.
    EXPECT_EQ(b.ok("playbook_save", {{"id", nullptr}, {"draft", draft}}), 1);
    EXPECT_EQ(b.ok("playbook_save", {{"draft", Json::array({"b", "x", "y", false})}}), 2);
    // The first draft left out "confirm" and is stored with true, so running without confirmation
    // has to be asked for explicitly. The array form takes its values in the order name, commands,
    // targets, confirm.
    EXPECT_EQ(b.ok("playbooks_list").dump(),
              R"([{"id":1,"name":"deploy","commands":"# note\n  git pull\r\n","targets":"web-1\n","confirm":true,"position":1},)"
              R"({"id":2,"name":"b","commands":"x","targets":"y","confirm":false,"position":2}])");

    // An update keeps the position; an unknown id writes nothing and is still the reply.
    EXPECT_EQ(b.ok("playbook_save", {{"id", 1}, {"draft", {{"name", "d2"}, {"commands", "c"}, {"targets", "t"}, {"confirm", false}}}}), 1);
    EXPECT_EQ(b.ok("playbooks_list")[0]["confirm"], false);
    b.ok("playbook_delete", {{"id", 2}});
    // Deleting a playbook that is already gone succeeds, unlike snippet_delete, which reports the
    // missing id.
    b.ok("playbook_delete", {{"id", 2}});
    EXPECT_EQ(b.ok("playbook_save", {{"id", 2}, {"draft", draft}}), 2);
    EXPECT_EQ(b.ok("playbooks_list").size(), 1u);
    // SQLite gives the freed largest id again; the position is one above the largest.
    EXPECT_EQ(b.ok("playbook_save", {{"draft", draft}}), 2);
    EXPECT_EQ(b.ok("playbooks_list")[1]["position"], 2);

    // Lines that are blank or begin with "#" after leading blanks do not count, so text made only
    // of them is refused as empty. The first row breaks all three rules and reports the name,
    // which is checked first.
    struct {
        Json draft;
        const char* error;
    } bad[] = {
        {{{"name", "  "}, {"commands", ""}, {"targets", ""}}, "a playbook needs a name"},
        {{{"name", "n"}, {"commands", "\n  # off\n\t\n"}, {"targets", "h"}}, "a playbook needs at least one command"},
        {{{"name", "n"}, {"commands", "ls"}, {"targets", " #web\r\n \r\n"}}, "a playbook needs at least one host to run on"},
        {{{"name", "n"}, {"commands", "ls"}}, "invalid args `draft` for command `playbook_save`: missing field `targets`"},
        {Json::array({"n", "c", "t", "yes"}),
         "invalid args `draft` for command `playbook_save`: invalid type: string \"yes\", expected a boolean"},
        {42, "invalid args `draft` for command `playbook_save`: invalid type: integer `42`, expected struct PlaybookDraft"},
    };
    for (const auto& c : bad) EXPECT_EQ(b.err("playbook_save", {{"id", nullptr}, {"draft", c.draft}}), c.error) << c.draft.dump();
    // The count is the same as before the table, so no refused draft left a row behind.
    EXPECT_EQ(b.ok("playbooks_list").size(), 2u);
}

TEST(Playbooks, TargetsResolveAgainstTheHostTree) {
    InventoryBridge b;
    for (const char* label : {"web-1", "Web-1", "db", "caf\xC3\xA9"})
        b.ok("host_add", {{"draft", {{"label", label}, {"hostname", std::string(label) + ".example"}, {"port", 22}}}});
    // Each line is trimmed and looked up as a whole label, after blank lines and lines starting
    // with "#" are skipped. A "#" later in a line is part of the label, so "db # primary" is not
    // found although "db" exists.
    Json r = b.ok("playbook_targets",
                  {{"targets", "WEB-1\r\n  db  \n# skipped\n\ndb # primary\nnope\nCAF\xC3\x89\ndb\n"}});
    // ASSERT ends the test on a wrong count, since the lines below index into this array.
    ASSERT_EQ(r["hosts"].size(), 3u);
    // The capital-letter label sorts first in byte order, so it is the one an upper-case target finds.
    EXPECT_EQ(r["hosts"][0].dump(),
              R"({"id":2,"group_id":null,"label":"Web-1","hostname":"Web-1.example","port":22,"protocol":"ssh","username":""})");
    EXPECT_EQ(r["hosts"][1]["label"], "db");
    // A target written twice gives the host twice; repeats are not merged.
    EXPECT_EQ(r["hosts"][2]["label"], "db");
    // Ignoring case covers only ASCII letters, so the capital accented spelling does not find the
    // host stored with the small one. Missing targets come back as written and in their order.
    EXPECT_EQ(r["missing"], Json::array({"db # primary", "nope", "CAF\xC3\x89"}));

    // Finding no host at all is still a normal reply, with everything listed under "missing".
    EXPECT_EQ(b.ok("playbook_targets", {{"targets", "x\ny"}}).dump(), R"({"hosts":[],"missing":["x","y"]})");
}

TEST(Triggers, SaveValidateListEnableDelete) {
    InventoryBridge b;
    // Name, action and scope are trimmed and the action is put in small letters. The pattern keeps
    // its blanks, because they are part of what it matches.
    Json first = {{"name", " build done "}, {"pattern", " BUILD OK "}, {"action", " Highlight "}, {"scope", " web "}};
    EXPECT_EQ(b.ok("trigger_save", {{"id", nullptr}, {"draft", first}}), 1);
    EXPECT_EQ(b.ok("triggers_list").dump(),
              R"([{"id":1,"name":"build done","pattern":" BUILD OK ","action":"highlight","body":"","enabled":true,"scope":"web","position":1}])");
    // The body of a send rule is kept exactly, since its blanks and its newline are what gets
    // typed; trimming would drop the final Enter.
    Json send = {{"name", "yes"}, {"pattern", "\\(y/n\\)"}, {"action", "send"}, {"body", " y\n"}, {"enabled", false}};
    EXPECT_EQ(b.ok("trigger_save", {{"draft", send}}), 2);
    // A pattern that will not compile is the page's business, not the store's.
    EXPECT_EQ(b.ok("trigger_save", {{"draft", {{"name", "a"}, {"pattern", "(unclosed"}, {"action", "BELL"}}}}), 3);

    Json rules = b.ok("triggers_list");
    EXPECT_EQ(rules[1]["body"], " y\n");
    EXPECT_EQ(rules[1]["enabled"], false);
    EXPECT_EQ(rules[2]["action"], "bell");

    const std::string not_action = " is not an action — use notify, bell, send or highlight";
    // Checks run in the order name, pattern, action, body, so the first two rows do not get as far
    // as their bad action. An unknown action is quoted as sent, blanks and capitals included,
    // although a known one is trimmed and lowered before it is stored.
    struct {
        Json draft;
        std::string error;
    } bad[] = {
        {{{"name", " "}, {"pattern", ""}, {"action", "x"}}, "a trigger needs a name"},
        {{{"name", "n"}, {"pattern", "  "}, {"action", "x"}}, "a trigger needs a pattern to match"},
        {{{"name", "n"}, {"pattern", "p"}, {"action", " Beep "}}, "` Beep `" + not_action},
        {{{"name", "n"}, {"pattern", "p"}, {"action", ""}}, "``" + not_action},
        {{{"name", "n"}, {"pattern", "p"}, {"action", "send"}, {"body", "   "}}, "a `send` trigger needs the text to send"},
        {{{"name", "n"}, {"pattern", "p"}}, "invalid args `draft` for command `trigger_save`: missing field `action`"},
        {"n", "invalid args `draft` for command `trigger_save`: invalid type: string \"n\", expected struct TriggerDraft"},
    };
    for (const auto& c : bad) EXPECT_EQ(b.err("trigger_save", {{"id", nullptr}, {"draft", c.draft}}), c.error) << c.draft.dump();

    // An update keeps the position; an unknown id changes nothing and still replies.
    EXPECT_EQ(b.ok("trigger_save", {{"id", 2}, {"draft", {{"name", "y2"}, {"pattern", "p"}, {"action", "notify"}}}}), 2);
    EXPECT_EQ(b.ok("triggers_list")[1]["name"], "y2");
    EXPECT_EQ(b.ok("triggers_list")[1]["position"], 2);
    b.ok("trigger_enable", {{"id", 1}, {"enabled", false}});
    EXPECT_EQ(b.ok("triggers_list")[0]["enabled"], false);
    b.ok("trigger_delete", {{"id", 3}});
    b.ok("trigger_delete", {{"id", 3}});
    // Enabling a rule that is gone is as quiet as deleting it again, and the count below shows
    // that it does not create one.
    b.ok("trigger_enable", {{"id", 3}, {"enabled", true}});
    EXPECT_EQ(b.ok("trigger_save", {{"id", 3}, {"draft", first}}), 3);
    EXPECT_EQ(b.ok("triggers_list").size(), 2u);
    // The largest position was deleted: the next new rule takes it again (and SQLite its id).
    EXPECT_EQ(b.ok("trigger_save", {{"draft", first}}), 3);
    EXPECT_EQ(b.ok("triggers_list")[2]["position"], 3);

    // Equal positions list by name.
    b.open_db().exec("UPDATE trigger_rule SET position = 1");
    // Ids 1 and 3 are both named "build done", so only the two ends of the list are compared; "y2"
    // has to come last.
    EXPECT_EQ(b.ok("triggers_list")[0]["name"], "build done");
    EXPECT_EQ(b.ok("triggers_list")[2]["name"], "y2");
}

// A second copy of the program on the same data folder: new rows never share a position, and a
// move is numbered completely.
TEST(Snippets, TwoCopiesOnOneDataFolderNeverShareAPosition) {
    InventoryBridge one;
    // A separate process is needed, because only then does the database file itself have to keep
    // the two writers apart.
    vrlq::test::BridgeProcess two(one.host.data_home());
    EXPECT_EQ(one.ok("snippet_add", {{"draft", snippet("moved")}}), 1);
    std::vector<std::int64_t> first, second;
    // The calls are sent without waiting for answers, so work piles up in both processes and their
    // writes overlap. The moves matter most: each may renumber the whole snippet table while the
    // other copy is adding to it.
    for (int i = 0; i < 20; ++i) {
        first.push_back(one.host.send("snippet_add", {{"draft", snippet("a" + std::to_string(i))}}));
        second.push_back(two.send("snippet_add", {{"draft", snippet("b" + std::to_string(i))}}));
        first.push_back(one.host.send("trigger_save", {{"draft", {{"name", "t"}, {"pattern", "p"}, {"action", "bell"}}}}));
        second.push_back(two.send("trigger_save", {{"draft", {{"name", "u"}, {"pattern", "p"}, {"action", "bell"}}}}));
        first.push_back(one.host.send("playbook_save", {{"draft", {{"name", "p"}, {"commands", "c"}, {"targets", "t"}}}}));
        second.push_back(two.send("playbook_save", {{"draft", {{"name", "q"}, {"commands", "c"}, {"targets", "t"}}}}));
        first.push_back(one.host.send("snippet_move", {{"id", 1}, {"delta", 1}}));
    }
    for (auto id : first) {
        Json r = one.host.wait_answer(id);
        // A call that met the other copy's lock must have waited for it; giving up would show here
        // as an error answer.
        EXPECT_TRUE(r.contains("ok")) << r.dump();
    }
    for (auto id : second) {
        Json r = two.wait_answer(id);
        EXPECT_TRUE(r.contains("ok")) << r.dump();
    }
    // The two counts are equal exactly when no two rows share a position. It runs after all
    // answers are in, so no write is still pending.
    auto distinct = [&](const char* table) {
        auto db = one.open_db();
        auto st = db.prepare(std::string("SELECT COUNT(DISTINCT position), COUNT(*) FROM ") + table);
        st.one();
        EXPECT_EQ(st.integer(0), st.integer(1)) << table;
    };
    distinct("snippet");
    distinct("trigger_rule");
    distinct("playbook");
}

// Another copy writes a row between this copy's reading of the largest position and its insert:
// the other copy's write is held open until this copy's call is under way, then committed.
TEST(Snippets, ANewRowWaitsForAnotherCopysWriteBeforeChoosingItsPosition) {
    struct {
        const char* insert;
        const char* cmd;
        Json args;
        const char* table;
    } cases[] = {
        {"INSERT INTO snippet (name, body, position) VALUES ('other', 'x', 1)", "snippet_add",
         {{"draft", snippet("mine")}}, "snippet"},
        {"INSERT INTO trigger_rule (name, pattern, action, position) VALUES ('other', 'x', 'bell', 1)", "trigger_save",
         {{"draft", {{"name", "mine"}, {"pattern", "p"}, {"action", "bell"}}}}, "trigger_rule"},
        {"INSERT INTO playbook (name, commands, targets, position) VALUES ('other', 'c', 't', 1)", "playbook_save",
         {{"draft", {{"name", "mine"}, {"commands", "c"}, {"targets", "t"}}}}, "playbook"},
    };
    for (const auto& c : cases) {
        InventoryBridge b;
        b.ok("snippets_list");  // the host has made the file
        auto other = b.open_db();
        // IMMEDIATE takes SQLite's write lock at once instead of at the first write, so the host
        // cannot write until the commit below.
        other.exec("BEGIN IMMEDIATE");
        other.exec(c.insert);
        // This has to be a send and not a call: the answer cannot arrive before the commit, and
        // waiting for it here would block the test for good.
        auto call = b.host.send(c.cmd, c.args);
        // A synchronous call answered after it shows the host has taken the first one up.
        EXPECT_TRUE(b.host.call("snippet_placeholders", {{"body", ""}}).contains("ok"));
        other.exec("COMMIT");
        EXPECT_TRUE(b.host.wait_answer(call).contains("ok")) << c.cmd;
        // The other copy's row holds position 1, so the new row must get 2. Had the host read the
        // largest position before the commit, it would have chosen 1 as well.
        EXPECT_EQ(b.stored(std::string("SELECT group_concat(position) FROM ") + c.table + " WHERE name = 'mine'"), "2") << c.cmd;
    }
}

// A key given twice leaves which value was meant unknown: every command refuses it before its body
// runs, naming the argument it is in and the key. The same key in different objects is no repeat.
TEST(Drafts, AKeyGivenTwiceIsRefusedByEveryCommand) {
    InventoryBridge b;
    // The arguments are kept as raw text because a Json object holds one value per key, so
    // building them that way would lose the repeat under test. In the last row the repeat sits in
    // an object inside an array, and it is reported ahead of the wrong type of that element.
    struct {
        std::string args;  // as the page's JSON text would carry it
        std::string cmd, error;
    } cases[] = {
        {R"({"draft": {"name": "a", "name": "b", "body": "x"}})", "snippet_add",
         "invalid args `draft` for command `snippet_add`: duplicate field `name`"},
        {R"({"id": null, "draft": {"name": "p", "commands": "ls", "targets": "h", "targets": "g"}})", "playbook_save",
         "invalid args `draft` for command `playbook_save`: duplicate field `targets`"},
        {R"({"id": null, "draft": {"name": "t", "pattern": "x", "action": "bell", "enabled": true, "enabled": false}})",
         "trigger_save", "invalid args `draft` for command `trigger_save`: duplicate field `enabled`"},
        {R"({"id": 1, "id": 2})", "snippet_delete", "invalid args `id` for command `snippet_delete`: duplicate field `id`"},
        {R"({"body": "{x}", "values": {"x": "1", "x": "2"}})", "snippet_fill",
         "invalid args `values` for command `snippet_fill`: duplicate field `x`"},
        {R"({"draft": [{"a": 1, "a": 2}]})", "snippet_add", "invalid args `draft` for command `snippet_add`: duplicate field `a`"},
    };
    std::int64_t id = 1000;
    for (const auto& c : cases) {
        // The request line is put together by hand so that the repeated key reaches the host as
        // written.
        b.host.send_line(R"({"id": )" + std::to_string(++id) + R"(, "cmd": ")" + c.cmd + R"(", "args": )" + c.args + "}");
        EXPECT_EQ(b.host.read_line(), Json({{"id", id}, {"err", c.error}})) << c.args;
    }
    // All three tables are still empty, so the refusals came before any write.
    EXPECT_EQ(b.ok("snippets_list"), Json::array());
    EXPECT_EQ(b.ok("playbooks_list"), Json::array());
    EXPECT_EQ(b.ok("triggers_list"), Json::array());

    // "name" appears once beside the draft and once inside it. These are different objects, so the
    // call goes through, and the extra outer argument is ignored.
    b.host.send_line(R"({"id": 1, "cmd": "snippet_add", "args": {"name": "x", "draft": {"name": "a", "body": "b"}}})");
    EXPECT_EQ(b.host.read_line(), Json({{"id", 1}, {"ok", 1}}));
}
