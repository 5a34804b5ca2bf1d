// The wire catalogue: what the page's clients call and listen to, and what they assume of the
// settings, against what the back end registers, sends and resolves. The page's sources are read
// as they are: every command name a client passes to `call`/`invoke` and every event name it
// passes to `listen` must be a string literal, so that the names can be found mechanically.
#include "app/bridge/dispatcher.h"
#include "app/bridge/wire.h"
#include "proto/session.h"
#include "tests/support/bridge_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

using vrlq::Json;
namespace fs = std::filesystem;

const fs::path kSource = VRLQ_SOURCE_DIR;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The page's client sources (tests aside).
std::vector<fs::path> client_sources() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(kSource / "ui/src/clients")) {
        std::string name = e.path().filename().string();
        if (name.ends_with(".ts") && !name.ends_with(".test.ts")) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The first arguments of every `<function>(…)` or `<function><T>(…)` call in the clients. Fails
// the test when a call's first argument is not a string literal.
std::set<std::string> literal_first_arguments(const std::string& function) {
    const std::regex any_call("\\b" + function + "\\s*(<[^()]*?>)?\\s*\\(");
    const std::regex literal_call("\\b" + function + "\\s*(?:<[^()]*?>)?\\s*\\(\\s*'([^']+)'");
    std::set<std::string> names;
    for (const auto& file : client_sources()) {
        std::string text = read_file(file);
        auto calls = std::distance(std::sregex_iterator(text.begin(), text.end(), any_call), std::sregex_iterator());
        std::size_t literals = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), literal_call); it != std::sregex_iterator(); ++it) {
            names.insert((*it)[1]);
            ++literals;
        }
        EXPECT_EQ(static_cast<std::size_t>(calls), literals)
            << file << ": every " << function << "(…) names its command or event as a string literal";
    }
    return names;
}

std::set<std::string> registered_commands() {
    std::set<std::string> names;
    const vrlq::CommandTable table = vrlq::all_commands();
    for (const auto& c : table.commands()) names.emplace(c.name);
    return names;
}

std::set<std::string> not_built_list() {
    std::set<std::string> names;
    std::istringstream lines(read_file(kSource / "app/commands_not_built.txt"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') {
            EXPECT_TRUE(names.insert(line).second) << "listed twice: " << line;
        }
    return names;
}

TEST(WireCatalogue, EveryCommandThePageCallsIsRegisteredOrListedAsNotBuilt) {
    std::set<std::string> page = literal_first_arguments("call");
    for (const auto& name : literal_first_arguments("invoke")) page.insert(name);
    ASSERT_TRUE(page.contains("session_open") && page.contains("settings_schema")) << "the clients were not read";
    const auto registered = registered_commands();
    const auto not_built = not_built_list();
    for (const auto& name : page) {
        bool is_registered = registered.contains(name), is_listed = not_built.contains(name);
        EXPECT_TRUE(is_registered || is_listed) << "the page calls `" << name << "`, which the back end does not register";
        EXPECT_FALSE(is_registered && is_listed) << "`" << name << "` is built: take it off app/commands_not_built.txt";
    }
    for (const auto& name : not_built)
        EXPECT_TRUE(page.contains(name)) << "app/commands_not_built.txt lists `" << name << "`, which the page never calls";
}

TEST(WireCatalogue, EveryEventThePageListensToIsOneTheBackEndNames) {
    const auto page = literal_first_arguments("listen");
    ASSERT_TRUE(page.contains("session_state")) << "the clients were not read";
    for (const auto& name : page)
        EXPECT_NE(std::find(std::begin(vrlq::wire::kEvents), std::end(vrlq::wire::kEvents), name),
                  std::end(vrlq::wire::kEvents))
            << "the page listens to `" << name << "`, which the back end never sends";
}

// The body of `<opening>{ … }` in a page source, one trimmed line each.
std::vector<std::string> block_lines(const std::string& text, const std::string& opening) {
    auto at = text.find(opening);
    EXPECT_NE(at, std::string::npos) << opening;
    std::vector<std::string> lines;
    if (at == std::string::npos) return lines;
    std::istringstream in(text.substr(at + opening.size()));
    std::string line;
    std::getline(in, line);  // the rest of the opening line
    while (std::getline(in, line)) {
        auto first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        line = line.substr(first);
        if (line.starts_with("}")) break;
        if (!line.starts_with("//") && !line.starts_with("/*") && !line.starts_with("*")) lines.push_back(line);
    }
    return lines;
}

// A TypeScript literal as JSON: 'text' (no escapes), numbers, true, false, null.
Json ts_literal(std::string text) {
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') return text.substr(1, text.size() - 2);
    return Json::parse(text);
}

std::string camel_case(const std::string& key) {
    std::string out;
    bool upper = false;
    for (char c : key) {
        if (c == '_') upper = true;
        else out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c, upper = false;
    }
    return out;
}

// What the back end says about settings, asked through the bridge as the page asks.
struct BackEndSettings {
    Json kinds = Json::object();     // key -> kind name
    Json defaults = Json::object();  // key -> built-in default
    Json look;                       // the look of a fresh global scope: every member at its default
};

BackEndSettings ask_back_end() {
    vrlq::test::BridgeProcess host;
    BackEndSettings b;
    Json schema = host.call("settings_schema")["ok"];
    for (const auto& s : schema["settings"]) b.kinds[s["key"].get<std::string>()] = s["kind"];
    b.defaults = schema["defaults"];
    b.look = host.call("appearance_get", {{"scope", {{"kind", "global"}}}})["ok"];
    return b;
}

// The page's types and its browser-mode settings stand-in follow the one settings list: the look's
// members, their types and defaults, the kinds of setting, and the stand-in's schema.
TEST(WireCatalogue, ThePagesSettingTypesAndStandInsFollowTheBackEnd) {
    const BackEndSettings b = ask_back_end();
    ASSERT_TRUE(b.look.is_object() && !b.look.empty());
    std::map<std::string, std::string> snake_of;  // look member -> settings key
    for (const auto& [key, kind] : b.kinds.items()) snake_of[camel_case(key)] = key;

    const std::string types = read_file(kSource / "ui/src/clients/types.ts");
    const std::regex member(R"(^(\w+): ([^;]+);$)");
    const std::map<std::string, std::string> ts_type_of_kind = {{"bool", "boolean"}, {"text", "string"},
                                                                {"optional_text", "string | null"}, {"u32", "number"},
                                                                {"u64", "number"}, {"f32", "number"}};
    std::vector<std::string> members;
    for (const auto& line : block_lines(types, "export interface Look {")) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, member)) << line;
        members.push_back(m[1]);
        ASSERT_TRUE(snake_of.contains(m[1])) << "`" << m[1] << "` of Look is no setting";
        EXPECT_EQ(m[2].str(), ts_type_of_kind.at(b.kinds[snake_of[m[1]]].get<std::string>())) << m[1];
    }
    std::vector<std::string> back_end_members;
    for (const auto& [name, value] : b.look.items()) back_end_members.push_back(name);
    EXPECT_EQ(members, back_end_members) << "the members of Look, in the order appearance_get sends them";

    // The kinds the page knows are exactly the back end's.
    std::smatch kinds_match;
    ASSERT_TRUE(std::regex_search(types, kinds_match, std::regex(R"(export type SettingKind = ([^;]+);)")));
    std::set<std::string> page_kinds, back_end_kinds;
    const std::string kinds_text = kinds_match[1];
    const std::regex quoted("'(\\w+)'");
    for (auto it = std::sregex_iterator(kinds_text.begin(), kinds_text.end(), quoted);
         it != std::sregex_iterator(); ++it)
        page_kinds.insert((*it)[1]);
    for (const auto& [key, kind] : b.kinds.items()) back_end_kinds.insert(kind.get<std::string>());
    EXPECT_EQ(page_kinds, back_end_kinds);

    // The browser-mode stand-in: its look defaults are the built-in ones, member for member, and
    // each setting of its small schema has the back end's kind and default.
    const std::string mock = read_file(kSource / "ui/src/mock/settings.ts");
    const std::regex default_line(R"(^(\w+): (.+),$)");
    std::vector<std::string> default_members;
    for (const auto& line : block_lines(mock, "export const LOOK_DEFAULTS: Look = {")) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, default_line)) << line;
        default_members.push_back(m[1]);
        EXPECT_EQ(ts_literal(m[2]), b.look[m[1].str()]) << "the stand-in's default of " << m[1];
    }
    EXPECT_EQ(default_members, back_end_members);
    const std::regex schema_entry(R"(key: '(\w+)'.*kind: '(\w+)'.*\}, (.+)\],)");
    std::size_t entries = 0;
    std::istringstream lines(mock);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, schema_entry)) continue;
        ++entries;
        const std::string key = m[1];
        ASSERT_TRUE(b.kinds.contains(key)) << "the stand-in offers `" << key << "`, which is no setting";
        EXPECT_EQ(m[2].str(), b.kinds[key]) << key;
        EXPECT_EQ(ts_literal(m[3]), b.defaults[key]) << key;
    }
    EXPECT_GT(entries, 0u) << "the stand-in's schema was not read";
}

// The host dialog's protocols and the ports a new host starts at follow the back end's one list.
TEST(WireCatalogue, ThePagesProtocolsFollowTheBackEnd) {
    std::vector<std::pair<std::string, int>> back_end;
#define VRLQ_PROTOCOL_ENTRY(name, word, port) back_end.emplace_back(word, port);
    VRLQ_PROTOCOLS(VRLQ_PROTOCOL_ENTRY)
#undef VRLQ_PROTOCOL_ENTRY

    const std::string lists = read_file(kSource / "ui/src/hosts/lists.ts");
    std::smatch block, ports;
    ASSERT_TRUE(std::regex_search(lists, block, std::regex(R"(export const protocols: Choice\[\] = \[([^\]]*)\];)")));
    ASSERT_TRUE(std::regex_search(lists, ports, std::regex(R"(export const defaultPorts: Record<string, number> = \{([^}]*)\};)")));
    auto pairs = [](const std::string& text, const std::regex& re) {
        std::vector<std::smatch> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
            found.push_back(*it);
        return found;
    };
    std::vector<std::pair<std::string, int>> page;
    const std::string words = block[1], port_text = ports[1];
    std::map<std::string, int> port_of;
    for (const auto& m : pairs(port_text, std::regex(R"((\w+): (\d+))"))) port_of[m[1]] = std::stoi(m[2]);
    for (const auto& m : pairs(words, std::regex(R"(value: '(\w+)')")))
        page.emplace_back(m[1], port_of.contains(m[1]) ? port_of[m[1]] : -1);
    EXPECT_EQ(page, back_end) << "the page's protocols, in order, with their default ports";
    EXPECT_EQ(port_of.size(), back_end.size()) << "a default port for every protocol and no other";
}

}  // namespace

// A result the handler wrote as JSON text goes out in the same envelope, byte for byte, as the
// same result given as a value.
TEST(WireEnvelope, AnAnswerWrittenAsTextIsTheAnswerOfItsValue) {
    using namespace vrlq;
    const Json result = Json::parse(R"({"path":"/","entries":[{"name":"a\u0001\"b","size":5}],"x":null})");
    const auto as_text = [&] { return Reply::success(JsonText{json_text(result)}); };
    for (const Json& id : {Json(7), Json("call-3")}) {
        EXPECT_EQ(wire::answer_text(id, as_text()), json_text(wire::answer(id, Reply::success(result))));
        EXPECT_EQ(wire::answer(id, as_text()), wire::answer(id, Reply::success(result)));
        EXPECT_EQ(wire::answer_text(id, Reply::failure("no `x` here")), json_text(wire::answer(id, Reply::failure("no `x` here"))));
    }
}
