// Frappe/ERPNext bench commands. erpnext_command turns one action of a fixed table into a shell line
// that the page types into the session's terminal; it runs nothing itself.
#include "app/erpnext.h"

#include "app/args.h"
#include "core/error.h"

#include <array>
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

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

void refuse_control_characters(std::string_view what, std::string_view text) {
    if (has_control_character(text))
        throw Error(std::string(what) + " contains a control character — it cannot be typed into a shell safely");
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
        auto name = trim(*site);
        refuse_control_characters("the site name", name);
        if (!name.empty()) site_part = "--site " + shell_quote(name) + " ";
    }
    return "cd " + shell_quote(bench) + " && bench " + site_part + std::string(subcommand);
}

void register_erpnext_commands(CommandTable& t) { t.add_sync("erpnext_command", erpnext_command); }

}  // namespace vrlq
