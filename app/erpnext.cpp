// Frappe/ERPNext bench commands. erpnext_bench, erpnext_workers and erpnext_logs look at the bench
// of the server behind an open SSH session, each remote command in a channel of its own beside
// the terminal. erpnext_command turns one action of a fixed table into a shell line that the page
// types into the session's terminal; it runs nothing itself.
#include "app/erpnext.h"

#include "app/bridge/args.h"
#include "app/sessions.h"
#include "core/error.h"
#include "core/text.h"
#include "ssh/exec_capture.h"

#include <array>
#include <sstream>
#include <utility>

namespace vrlq {

namespace {

// The page's action ids and the bench subcommand each one runs.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kBenchActions{{
    {"console", "console"},
    {"mariadb", "mariadb"},
    {"migrate", "migrate"},
    {"clear-cache", "clear-cache"},
    {"clear-website-cache", "clear-website-cache"},
    {"backup", "backup"},
    {"backup-with-files", "backup --with-files"},
    {"show-config", "show-config"},
    {"schedule", "enable-scheduler"},
    {"build", "build"},
    {"doctor", "doctor"},
    {"restart", "restart"},
    {"update", "update"},
    {"version", "version"},
    {"watch", "watch"},
}};

void refuse_control_characters(std::string_view what, std::string_view text) {
    if (has_control_character(text))
        throw Error(std::string(what) + " contains a control character — it cannot be typed into a shell safely");
}

// Where a bench is looked for when the caller names none, or not one that holds a bench.
constexpr std::array<std::string_view, 3> kBenchCandidates{"~/frappe-bench", "~/bench", "/home/frappe/frappe-bench"};
// At most this many log files are listed.
constexpr int kMaxLogFiles = 40;

// The SSH connection under an open session.
asio::awaitable<std::shared_ptr<ssh::Connection>> session_connection(SessionRegistry& reg, const std::string& id) {
    std::string not_ssh = "that session is not an SSH connection";
    co_return co_await session_ssh_connection(reg, id, std::move(not_ssh));
}

// A candidate directory as shell text: a leading "~" becomes the user's home, with the rest quoted
// ("~/frappe-bench" gives "$HOME"'/frappe-bench'); "~name" forms are taken literally.
std::string candidate_shell_text(std::string_view dir) {
    if (dir.starts_with('~')) {
        auto rest = dir.substr(std::min(dir.find_first_not_of('~'), dir.size()));
        if (rest.empty()) return "\"$HOME\"";
        if (rest.starts_with('/')) return "\"$HOME\"" + shell_quote(rest);
    }
    return shell_quote(dir);
}

// The lines of a command's output, trimmed, empty ones left out.
std::vector<std::string> output_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (auto t = trim_ascii_space(line); !t.empty()) lines.emplace_back(t);
    return lines;
}

// Names from the server that the page may type into a live shell: those with control characters
// are left out.
Json typeable_names(const std::string& out) {
    Json names = Json::array();
    for (auto& line : output_lines(out))
        if (!has_control_character(line)) names.push_back(line);
    return names;
}

Json version_or_null(const std::optional<std::string>& out, std::string_view prefix) {
    auto v = value_after_prefix(out, prefix);
    return v ? Json(*v) : Json(nullptr);
}

asio::awaitable<Json> erpnext_bench(Args& a) {
    auto reg = a.sessions();
    auto id = a.text("id");
    auto path = a.opt_path("path");
    auto c = co_await session_connection(*reg, id);

    std::vector<std::string> candidates;
    if (path && !trim_ascii_space(*path).empty()) candidates.emplace_back(trim_ascii_space(*path));
    candidates.insert(candidates.end(), kBenchCandidates.begin(), kBenchCandidates.end());
    std::optional<std::string> bench;
    for (const auto& dir : candidates) {
        auto probe = co_await ssh::exec_capture(
            c, "d=" + candidate_shell_text(dir) + "; test -f \"$d/sites/apps.txt\" && cd \"$d\" && pwd");
        auto found = trim_ascii_space(probe.out);
        // A path the page could not type into a shell is no use as a bench.
        if (probe.exit_status == 0u && !found.empty() && !has_control_character(found)) {
            bench = std::string(found);
            break;
        }
    }
    if (!bench) co_return nullptr;

    auto quoted = shell_quote(*bench);
    auto sites = co_await ssh::exec_capture(
        c, "cd " + quoted + " && for d in sites/*/; do test -f \"$d/site_config.json\" && basename \"$d\"; done");
    std::optional<std::string> versions;
    try {
        versions = (co_await ssh::exec_capture(c, "cd " + quoted + " && bench version 2>/dev/null")).out;
    } catch (const SessionError&) {
    }
    co_return Json{{"path", *bench},
                   {"sites", typeable_names(sites.out)},
                   {"frappe", version_or_null(versions, "frappe")},
                   {"erpnext", version_or_null(versions, "erpnext")}};
}

asio::awaitable<Json> erpnext_workers(Args& a) {
    auto reg = a.sessions();
    auto id = a.text("id");
    auto c = co_await session_connection(*reg, id);
    auto status = co_await ssh::exec_capture(c, "supervisorctl status 2>/dev/null || sudo supervisorctl status 2>/dev/null");
    Json workers = Json::array();
    for (auto& line : output_lines(status.out)) {
        std::istringstream words(line);
        std::string name, state, word, detail;
        if (!(words >> name >> state)) continue;
        while (words >> word) detail += (detail.empty() ? "" : " ") + word;
        workers.push_back(Json{{"name", name}, {"state", state}, {"detail", detail}});
    }
    co_return workers;
}

asio::awaitable<Json> erpnext_logs(Args& a) {
    auto reg = a.sessions();
    auto id = a.text("id");
    auto bench = a.text("bench");
    auto c = co_await session_connection(*reg, id);
    auto logs = co_await ssh::exec_capture(
        c, "cd " + shell_quote(bench) + " && ls -1 logs/*.log 2>/dev/null | head -" + std::to_string(kMaxLogFiles));
    co_return typeable_names(logs.out);
}

Json erpnext_command(Args& a) {
    auto bench = a.text("bench");
    auto site = a.opt_text("site");
    auto action = a.text("action");
    return bench_command_line(bench, site, action);
}

}  // namespace

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::optional<std::string> value_after_prefix(const std::optional<std::string>& output, std::string_view prefix) {
    if (!output) return std::nullopt;
    for (auto& line : output_lines(*output)) {
        if (!line.starts_with(prefix)) continue;
        std::string_view rest = trim_ascii_space(std::string_view(line).substr(prefix.size()));
        rest.remove_prefix(std::min(rest.find_first_not_of("- "), rest.size()));
        if (!rest.empty()) return std::string(rest);
    }
    return std::nullopt;
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // U+0080 to U+009F in UTF-8: 0xC2 followed by 0x80 to 0x9F.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

std::string bench_command_line(std::string_view bench, const std::optional<std::string>& site, std::string_view action) {
    std::string_view subcommand;
    for (const auto& [id, sub] : kBenchActions)
        if (id == action) subcommand = sub;
    if (subcommand.empty()) throw Error("`" + std::string(action) + "` is not one of the offered commands");
    refuse_control_characters("the bench path", bench);
    std::string site_part;
    if (site) {
        auto name = trim_ascii_space(*site);
        refuse_control_characters("the site name", name);
        if (!name.empty()) site_part = "--site " + shell_quote(name) + " ";
    }
    return "cd " + shell_quote(bench) + " && bench " + site_part + std::string(subcommand);
}

void register_erpnext_commands(CommandTable& t) {
    t.add_async("erpnext_bench", erpnext_bench);
    t.add_async("erpnext_workers", erpnext_workers);
    t.add_async("erpnext_logs", erpnext_logs);
    t.add_sync("erpnext_command", erpnext_command);
}

}  // namespace vrlq
