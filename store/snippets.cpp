/*
 * Stores snippets, their variables, playbooks and trigger rules, and does the text work around
 * them. Drafts are checked and partly trimmed before they reach a statement, and new rows go to
 * the end of their list through next_position. Snippet text is scanned by find_placeholders, on
 * which both the listing of names and the filling in of values rest. Playbook commands and targets
 * are kept as written and split by content_lines when they are checked or matched against stored
 * hosts.
 */
#include "store/snippets.h"

#include "core/json_read.h"
#include "core/text.h"

#include <algorithm>
#include <utility>

namespace vrlq::store {

namespace {

std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The one rule for names, shared by the placeholder scan and normalize_variable_name, so a
// normalized name can always be written as a placeholder. "site-1" passes; "site name" and the
// empty string do not.
bool is_name(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_name_char); }

// The position a new row of `table` gets: one above the largest, 1 in an empty table.
std::int64_t next_position(Database& db, const char* sql) {
    auto st = db.prepare(sql);
    // An aggregate without GROUP BY returns one row even for an empty table, so one() finds a row
    // there too, and COALESCE turns the null maximum into 0.
    st.one();
    return st.integer(0);
}

}  // namespace

// ---- snippets ---------------------------------------------------------------------------------

SnippetDraft SnippetDraft::read(const Json& v) {
    RecordReader r(v, "SnippetDraft", {"name", "body", "description"});
    SnippetDraft d;
    d.name = r.required("name", read_string);
    d.body = r.required("body", read_string);
    d.description = r.or_default("description", read_string, std::string());
    return d;
}

Json Snippet::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["body"] = body;
    j["description"] = description;
    j["position"] = position;
    return j;
}

namespace {

// The name and body rules of add and update, name first; the draft as stored.
SnippetDraft checked_snippet(const SnippetDraft& draft) {
    // The body keeps its blanks and line breaks because they are part of what is run; only name
    // and description are trimmed. Checking after the trim makes a name of blanks count as empty.
    SnippetDraft d{trimmed(draft.name), draft.body, trimmed(draft.description)};
    if (d.name.empty()) throw Error("a snippet needs a name");
    if (d.body.empty()) throw Error("a snippet needs something to run");  // blanks alone are a command
    return d;
}

// Marked noreturn because move_snippet goes on to use its search result after the call.
[[noreturn]] void no_snippet(std::int64_t id) { throw Error("no snippet with id " + std::to_string(id)); }

}  // namespace

std::vector<Snippet> list_snippets(Database& db) {
    // The name settles equal positions. move_snippet works on this same order, so a move matches
    // what the list shows.
    auto st = db.prepare("SELECT id, name, body, description, position FROM snippet ORDER BY position, name");
    std::vector<Snippet> out;
    while (st.step()) out.push_back({st.integer(0), st.text(1), st.text(2), st.text(3), st.integer(4)});
    return out;
}

std::int64_t insert_snippet(Database& db, const SnippetDraft& draft) {
    SnippetDraft d = checked_snippet(draft);
    // With positions 0, 1 and 4 stored, the new snippet gets 5; gaps are not filled.
    std::int64_t position = next_position(db, "SELECT COALESCE(MAX(position), 0) + 1 FROM snippet");
    db.prepare("INSERT INTO snippet (name, body, description, position) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, std::string_view(d.name))
        .bind(2, std::string_view(d.body))
        .bind(3, std::string_view(d.description))
        .bind(4, position)
        .run();
    return db.last_insert_rowid();
}

void update_snippet(Database& db, std::int64_t id, const SnippetDraft& draft) {
    SnippetDraft d = checked_snippet(draft);
    // The position is left out, so editing a snippet does not move it in the list.
    db.prepare("UPDATE snippet SET name = ?1, body = ?2, description = ?3 WHERE id = ?4")
        .bind(1, std::string_view(d.name))
        .bind(2, std::string_view(d.body))
        .bind(3, std::string_view(d.description))
        .bind(4, id)
        .run();
    if (db.changes() == 0) no_snippet(id);
}

void delete_snippet(Database& db, std::int64_t id) {
    db.prepare("DELETE FROM snippet WHERE id = ?1").bind(1, id).run();
    if (db.changes() == 0) no_snippet(id);
}

// Swaps the snippet with the one `delta` places away and does not shift those between: moving a by
// 2 in a, b, c, d gives c, b, a, d. An unknown id throws, while a move past either end changes
// nothing.
void move_snippet(Database& db, std::int64_t id, std::int64_t delta) {
    std::vector<std::int64_t> ids;
    for (const Snippet& s : list_snippets(db)) ids.push_back(s.id);
    auto found = std::find(ids.begin(), ids.end(), id);
    if (found == ids.end()) no_snippet(id);
    // Signed on purpose: the range test needs -i and n - i, and an unsigned -i would wrap. With i
    // = 0 and n = 3, a delta of -1 or 3 is refused and 0 to 2 are accepted.
    auto i = static_cast<std::int64_t>(found - ids.begin());
    auto n = static_cast<std::int64_t>(ids.size());
    // Compared without forming i + delta, which could overflow for a delta near the limits.
    if (delta < -i || delta >= n - i) return;
    std::swap(ids[static_cast<std::size_t>(i)], ids[static_cast<std::size_t>(i + delta)]);
    // Every row is renumbered from 0, not just the two swapped, because stored positions may be
    // equal or have gaps and swapping two equal numbers would move nothing. These are separate
    // updates, so the caller needs an open transaction for the new order to apply as a whole.
    auto st = db.prepare("UPDATE snippet SET position = ?1 WHERE id = ?2");
    for (std::size_t k = 0; k < ids.size(); ++k) {
        st.reset().bind(1, static_cast<std::int64_t>(k)).bind(2, ids[k]).run();
    }
}

// ---- placeholders and variables ---------------------------------------------------------------

std::vector<Placeholder> find_placeholders(std::string_view text) {
    // "{", "}" and the name characters are ASCII, and no byte of a multi-byte UTF-8 character is
    // ASCII, so scanning byte by byte finds what a scan by characters finds.
    std::vector<Placeholder> out;
    std::size_t i = 0;
    // The first "}" after i: found once and kept while i stays before it, so that a run of "{"
    // is not searched to its end once for each of them.
    std::size_t close = std::string_view::npos;
    while (i < text.size()) {
        // A "{" right after "$" is shell syntax and is left alone: in "${a}{b}" only "{b}" is
        // found, with start 4 and end 7.
        if (text[i] != '{' || (i > 0 && text[i - 1] == '$')) {
            ++i;
            continue;
        }
        // Searched again only once i has reached or passed the remembered "}", as happens after an
        // accepted placeholder.
        if (close == std::string_view::npos || close <= i) close = text.find('}', i + 1);
        if (close == std::string_view::npos) break;  // no "}" further on: no more placeholders
        std::string_view name = text.substr(i + 1, close - i - 1);
        // In "{x {y}" the first "{" reaches to the "}" at 5 and "x {y" is no name. Stepping on by
        // one byte then finds "{y}" at 3, with the same `close`.
        if (!is_name(name)) {
            ++i;  // a "{" inside the rejected span can still start one
            continue;
        }
        // `end` is one past the "}". Continuing from there keeps the results in text order and
        // free of overlaps, which fill_placeholders needs to copy the pieces between them.
        out.push_back({std::string(name), i, close + 1});
        i = close + 1;
    }
    return out;
}

// Names come in order of first appearance, each once: "{b} {a} {b}" gives b, a.
std::vector<std::string> placeholder_names(std::string_view text) {
    std::vector<std::string> names;
    for (Placeholder& p : find_placeholders(text))
        if (std::find(names.begin(), names.end(), p.name) == names.end()) names.push_back(std::move(p.name));
    return names;
}

// Works in two passes over the same placeholders: the first adds up the final size and enforces
// the limit before anything is allocated, the second builds the text. A placeholder without a
// value stays as written.
std::string fill_placeholders(std::string_view text, const std::map<std::string, std::string>& values) {
    const std::vector<Placeholder> found = find_placeholders(text);
    std::size_t size = text.size();
    for (const Placeholder& p : found) {
        auto it = values.find(p.name);
        if (it == values.end()) continue;
        // For "ls {dir}" with dir = "/tmp" this is 8 - 5 + 4 = 7. The subtraction cannot wrap,
        // since `size` still contains every span not yet replaced. The limit is tested on the
        // running total, so shorter values later in the text do not rescue it.
        size = size - (p.end - p.start) + it->second.size();
        if (size > kMaxFilledBytes)
            throw Error("the filled snippet would be larger than 16 MiB — use shorter variables or fewer placeholders");
    }
    std::string out;
    out.reserve(size);
    std::size_t cursor = 0;
    // Values are appended without being scanned, so a value that itself contains "{name}" is not
    // filled in and cannot cause a loop.
    for (const Placeholder& p : found) {
        out.append(text.substr(cursor, p.start - cursor));
        auto it = values.find(p.name);
        if (it != values.end()) out += it->second;
        else out.append(text.substr(p.start, p.end - p.start));
        cursor = p.end;
    }
    out.append(text.substr(cursor));
    return out;
}

// Accepts a name typed with or without braces: " {{ site }} " becomes "site". Braces need not
// balance, and the second trim removes blanks that stood inside them.
std::string normalize_variable_name(std::string_view raw) {
    std::string_view s = trim_space(raw);
    while (!s.empty() && s.front() == '{') s.remove_prefix(1);
    while (!s.empty() && s.back() == '}') s.remove_suffix(1);
    s = trim_space(s);
    if (s.empty()) throw Error("a variable needs a name");
    if (!is_name(s))
        throw Error("`" + std::string(s) +
                    "` cannot be a variable name — use letters, digits, underscores and hyphens, as in {site_name}");
    return std::string(s);
}

std::vector<SnippetVariable> list_variables(Database& db) {
    auto st = db.prepare("SELECT name, value FROM snippet_variable ORDER BY name");
    std::vector<SnippetVariable> out;
    while (st.step()) out.push_back({st.text(0), st.text(1)});
    return out;
}

// The name is stored as given. Callers should pass it through normalize_variable_name first, or no
// placeholder may ever match it; the same goes for `to` in rename_variable.
void set_variable(Database& db, std::string_view name, std::string_view value) {
    db.prepare("INSERT INTO snippet_variable (name, value) VALUES (?1, ?2)\n"
               "ON CONFLICT(name) DO UPDATE SET value = excluded.value")
        .bind(1, name)
        .bind(2, value)
        .run();
}

void rename_variable(Database& db, std::string_view from, std::string_view to) {
    // Without this early return, the lookup below would find the variable itself and report its
    // own name as taken.
    if (from == to) return;
    // The primary key would refuse a duplicate as well; looking first gives an error that names
    // the variable.
    auto count = db.prepare("SELECT COUNT(*) FROM snippet_variable WHERE name = ?1");
    count.bind(1, to).one();
    if (count.integer(0) > 0) throw Error("`" + std::string(to) + "` already exists");
    db.prepare("UPDATE snippet_variable SET name = ?1 WHERE name = ?2").bind(1, to).bind(2, from).run();
}

bool delete_variable(Database& db, std::string_view name) {
    db.prepare("DELETE FROM snippet_variable WHERE name = ?1").bind(1, name).run();
    return db.changes() > 0;
}

// ---- playbooks --------------------------------------------------------------------------------

PlaybookDraft PlaybookDraft::read(const Json& v) {
    RecordReader r(v, "PlaybookDraft", {"name", "commands", "targets", "confirm"});
    PlaybookDraft d;
    d.name = r.required("name", read_string);
    d.commands = r.required("commands", read_string);
    d.targets = r.required("targets", read_string);
    // A draft that leaves the field out gets confirmation switched on.
    d.confirm = r.or_default("confirm", read_bool, true);
    return d;
}

Json Playbook::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["commands"] = commands;
    j["targets"] = targets;
    j["confirm"] = confirm;
    j["position"] = position;
    return j;
}

// Drops blank lines and lines starting with "#": "uptime\r\n  # note\n\n df -h" gives "uptime" and
// "df -h". A "#" later in a line is kept as part of it. The results are copies, so they do not
// depend on `text`.
std::vector<std::string> content_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_space(line);
        if (!line.empty() && line.front() != '#') out.emplace_back(line);
    }
    return out;
}

// Text made only of blanks and "#" lines counts as empty, because the check uses the same
// splitting as resolve_playbook_targets.
void validate_playbook(const PlaybookDraft& draft) {
    if (trim_space(draft.name).empty()) throw Error("a playbook needs a name");
    if (content_lines(draft.commands).empty()) throw Error("a playbook needs at least one command");
    if (content_lines(draft.targets).empty()) throw Error("a playbook needs at least one host to run on");
}

std::vector<Playbook> list_playbooks(Database& db) {
    auto st = db.prepare("SELECT id, name, commands, targets, confirm, position FROM playbook ORDER BY position, name");
    std::vector<Playbook> out;
    while (st.step())
        out.push_back({st.integer(0), st.text(1), st.text(2), st.text(3), st.integer(4) != 0, st.integer(5)});
    return out;
}

std::int64_t insert_playbook(Database& db, const PlaybookDraft& draft) {
    validate_playbook(draft);
    std::int64_t position = next_position(db, "SELECT COALESCE(MAX(position), 0) + 1 FROM playbook");
    // Commands and targets are stored unsplit, so comments and blank lines survive for the next
    // edit; only the name is trimmed.
    db.prepare("INSERT INTO playbook (name, commands, targets, confirm, position) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, std::string_view(trimmed(draft.name)))
        .bind(2, std::string_view(draft.commands))
        .bind(3, std::string_view(draft.targets))
        .bind(4, std::int64_t{draft.confirm ? 1 : 0})
        .bind(5, position)
        .run();
    return db.last_insert_rowid();
}

void update_playbook(Database& db, std::int64_t id, const PlaybookDraft& draft) {
    validate_playbook(draft);
    db.prepare("UPDATE playbook SET name = ?1, commands = ?2, targets = ?3, confirm = ?4 WHERE id = ?5")
        .bind(1, std::string_view(trimmed(draft.name)))
        .bind(2, std::string_view(draft.commands))
        .bind(3, std::string_view(draft.targets))
        .bind(4, std::int64_t{draft.confirm ? 1 : 0})
        .bind(5, id)
        .run();
}

// Deleting an id that has no row does nothing and raises no error.
void delete_playbook(Database& db, std::int64_t id) { db.prepare("DELETE FROM playbook WHERE id = ?1").bind(1, id).run(); }

namespace {
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first because std::equal reads as many bytes from `b` as `a` has.
    // Only A to Z are folded, so accented letters must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}
}  // namespace

// Looks each target line up by host label. Found hosts and missing lines keep the order of the
// text, and a label written twice gives its host twice.
PlaybookTargets resolve_playbook_targets(Database& db, std::string_view targets) {
    std::vector<HostRow> hosts = list_hosts(db);
    PlaybookTargets out;
    for (std::string& line : content_lines(targets)) {
        // Takes the first match in label order. With both "Web" and "web" stored, either spelling
        // picks "Web", since capitals sort first in byte order.
        auto it = std::find_if(hosts.begin(), hosts.end(), [&](const HostRow& h) { return equal_ignoring_ascii_case(h.label, line); });
        if (it != hosts.end()) out.hosts.push_back(*it);
        else out.missing.push_back(std::move(line));
    }
    return out;
}

// ---- trigger rules ----------------------------------------------------------------------------

TriggerDraft TriggerDraft::read(const Json& v) {
    RecordReader r(v, "TriggerDraft", {"name", "pattern", "action", "body", "enabled", "scope"});
    TriggerDraft d;
    d.name = r.required("name", read_string);
    d.pattern = r.required("pattern", read_string);
    d.action = r.required("action", read_string);
    d.body = r.or_default("body", read_string, std::string());
    d.enabled = r.or_default("enabled", read_bool, true);
    d.scope = r.or_default("scope", read_string, std::string());
    return d;
}

Json Trigger::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["pattern"] = pattern;
    j["action"] = action;
    j["body"] = body;
    j["enabled"] = enabled;
    j["scope"] = scope;
    j["position"] = position;
    return j;
}

// Returns the action in its stored form, trimmed and in lower case, so " Send " gives "send".
// Callers must save this result and not draft.action, which the error message quotes as it was
// typed.
std::string validate_trigger(const TriggerDraft& draft) {
    if (trim_space(draft.name).empty()) throw Error("a trigger needs a name");
    if (trim_space(draft.pattern).empty()) throw Error("a trigger needs a pattern to match");
    std::string action = trimmed(draft.action);
    for (char& c : action)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (action != "notify" && action != "bell" && action != "send" && action != "highlight")
        throw Error("`" + draft.action + "` is not an action — use notify, bell, send or highlight");
    if (action == "send" && trim_space(draft.body).empty()) throw Error("a `send` trigger needs the text to send");
    return action;
}

std::vector<Trigger> list_triggers(Database& db) {
    auto st = db.prepare(
        "SELECT id, name, pattern, action, body, enabled, scope, position FROM trigger_rule ORDER BY position, name");
    std::vector<Trigger> out;
    while (st.step())
        out.push_back({st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4), st.integer(5) != 0, st.text(6),
                       st.integer(7)});
    return out;
}

namespace {
// Binds ?1 … ?6 of a rule's insert or update: trimmed name, pattern and body as written, the
// action's word, enabled as 1 or 0, trimmed scope.
Statement bind_trigger(Database& db, const char* sql, const TriggerDraft& draft) {
    // Validation comes before prepare, so a bad draft throws without touching the database.
    std::string action = validate_trigger(draft);
    auto st = db.prepare(sql);
    st.bind(1, std::string_view(trimmed(draft.name)))
        .bind(2, std::string_view(draft.pattern))
        .bind(3, std::string_view(action))
        .bind(4, std::string_view(draft.body))
        .bind(5, std::int64_t{draft.enabled ? 1 : 0})
        .bind(6, std::string_view(trimmed(draft.scope)));
    return st;
}
}  // namespace

std::int64_t insert_trigger(Database& db, const TriggerDraft& draft) {
    auto st = bind_trigger(db,
                           "INSERT INTO trigger_rule (name, pattern, action, body, enabled, scope, position)\n"
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                           draft);
    // ?7 is the one parameter bind_trigger leaves open: the position here, the row id in
    // update_trigger.
    st.bind(7, next_position(db, "SELECT COALESCE(MAX(position), 0) + 1 FROM trigger_rule")).run();
    return db.last_insert_rowid();
}

void update_trigger(Database& db, std::int64_t id, const TriggerDraft& draft) {
    // Position is not in the list, so an edited rule keeps its place.
    auto st = bind_trigger(db,
                           "UPDATE trigger_rule SET name = ?1, pattern = ?2, action = ?3, body = ?4, enabled = ?5,\n"
                           "scope = ?6 WHERE id = ?7",
                           draft);
    st.bind(7, id).run();
}

// Writes the flag alone and validates nothing, so a rule can be switched without sending its whole
// draft.
void enable_trigger(Database& db, std::int64_t id, bool enabled) {
    db.prepare("UPDATE trigger_rule SET enabled = ?1 WHERE id = ?2").bind(1, std::int64_t{enabled ? 1 : 0}).bind(2, id).run();
}

void delete_trigger(Database& db, std::int64_t id) {
    db.prepare("DELETE FROM trigger_rule WHERE id = ?1").bind(1, id).run();
}

}  // namespace vrlq::store
