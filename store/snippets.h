#pragma once
// Snippets, their placeholders and variables, playbooks and trigger rules in "inventory.db".
// Like store/inventory.h, every function takes the connection the caller has locked, runs plain
// statements (callers wrap a read-modify-write in immediate_transaction) and throws vrlq::Error
// with SQLite's words or one of the validation sentences below.
#include "core/json.h"
#include "store/inventory.h"
#include "store/sqlite.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrlq::store {

// ---- snippets ---------------------------------------------------------------------------------

struct SnippetDraft {
    std::string name;
    std::string body;
    std::string description;

    static SnippetDraft read(const Json& v);  // object, or array [name, body, description?]
};

struct Snippet {
    std::int64_t id = 0;
    std::string name;
    std::string body;
    std::string description;
    std::int64_t position = 0;

    Json to_json() const;  // {"id", "name", "body", "description", "position"}
};

std::vector<Snippet> list_snippets(Database& db);  // by position, then name (byte order)
std::int64_t insert_snippet(Database& db, const SnippetDraft& draft);
void update_snippet(Database& db, std::int64_t id, const SnippetDraft& draft);
void delete_snippet(Database& db, std::int64_t id);
// Exchanges the snippet with the one `delta` places away in list order and numbers the whole
// list 0, 1, 2, …; nothing when that place is outside the list.
void move_snippet(Database& db, std::int64_t id, std::int64_t delta);

// ---- placeholders and variables ---------------------------------------------------------------

// A variable name in braces, at bytes [start, end) of the UTF-8 text.
struct Placeholder {
    std::string name;
    std::size_t start = 0;
    std::size_t end = 0;
};

// Placeholders in order; "{" right after "$" starts none, so shell syntax such as ${HOME} stays.
std::vector<Placeholder> find_placeholders(std::string_view text);
// The names of the placeholders, each once, in order of first appearance.
std::vector<std::string> placeholder_names(std::string_view text);
// Replaces each placeholder whose name is in `values`; others stay as written. Values are not
// scanned again. A result longer than kMaxFilledBytes is refused before any of it is built (a
// large value used many times would otherwise take the machine's memory).
inline constexpr std::size_t kMaxFilledBytes = std::size_t{16} << 20;
std::string fill_placeholders(std::string_view text, const std::map<std::string, std::string>& values);
// The bare name of "{site_name}", " site_name ", "{{x}}"; throws the name rule's sentence.
std::string normalize_variable_name(std::string_view raw);

struct SnippetVariable {
    std::string name;
    std::string value;
};
std::vector<SnippetVariable> list_variables(Database& db);  // by name, byte order
void set_variable(Database& db, std::string_view name, std::string_view value);
// Renames a bare name to another; "`{to}` already exists" when taken.
void rename_variable(Database& db, std::string_view from, std::string_view to);
bool delete_variable(Database& db, std::string_view name);

// ---- playbooks --------------------------------------------------------------------------------

struct PlaybookDraft {
    std::string name;
    std::string commands;
    std::string targets;
    bool confirm = true;

    static PlaybookDraft read(const Json& v);  // object, or array [name, commands, targets, confirm?]
};

struct Playbook {
    std::int64_t id = 0;
    std::string name;
    std::string commands;
    std::string targets;
    bool confirm = true;
    std::int64_t position = 0;

    Json to_json() const;  // {"id", "name", "commands", "targets", "confirm", "position"}
};

// The lines of a command or target list that mean something: split at LF (a CR before it
// dropped), trimmed, without empty lines and lines that begin with "#".
std::vector<std::string> content_lines(std::string_view text);
// Throws the first failed rule: name, then commands, then targets.
void validate_playbook(const PlaybookDraft& draft);

std::vector<Playbook> list_playbooks(Database& db);  // by position, then name
std::int64_t insert_playbook(Database& db, const PlaybookDraft& draft);
void update_playbook(Database& db, std::int64_t id, const PlaybookDraft& draft);  // an unknown id changes nothing
void delete_playbook(Database& db, std::int64_t id);

struct PlaybookTargets {
    std::vector<HostRow> hosts;
    std::vector<std::string> missing;
};
// Each content line of `targets` matched to the first host (by label, byte order) whose label
// equals it with ASCII letters compared without case.
PlaybookTargets resolve_playbook_targets(Database& db, std::string_view targets);

// ---- trigger rules ----------------------------------------------------------------------------

struct TriggerDraft {
    std::string name;
    std::string pattern;
    std::string action;
    std::string body;
    bool enabled = true;
    std::string scope;

    static TriggerDraft read(const Json& v);
};

struct Trigger {
    std::int64_t id = 0;
    std::string name;
    std::string pattern;
    std::string action;
    std::string body;
    bool enabled = true;
    std::string scope;
    std::int64_t position = 0;

    Json to_json() const;  // {"id", "name", "pattern", "action", "body", "enabled", "scope", "position"}
};

// The action's stored word ("notify", "bell", "send", "highlight"), or the first failed rule.
std::string validate_trigger(const TriggerDraft& draft);

std::vector<Trigger> list_triggers(Database& db);  // by position, then name
std::int64_t insert_trigger(Database& db, const TriggerDraft& draft);
void update_trigger(Database& db, std::int64_t id, const TriggerDraft& draft);  // an unknown id changes nothing
void enable_trigger(Database& db, std::int64_t id, bool enabled);
void delete_trigger(Database& db, std::int64_t id);

}  // namespace vrlq::store
