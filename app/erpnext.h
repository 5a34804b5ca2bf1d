#pragma once
// Frappe/ERPNext benches: the fixed table of bench actions and the shell lines that run them.
#include "app/bridge/dispatcher.h"

#include <optional>
#include <string>
#include <string_view>

namespace vrlq {

// POSIX single-quote quoting of one value: the shell takes the result as that value, literally.
std::string shell_quote(std::string_view text);

// The first line of `output` that starts with `prefix` and has something after it (trimmed, then
// leading "-" and spaces dropped): that remainder. None without output or such a line.
std::optional<std::string> value_after_prefix(const std::optional<std::string>& output, std::string_view prefix);

// Whether a name from the server or the page carries a C0 or C1 control character or DEL, any of
// which a live shell's line editor may act on (Ctrl-U, a tab, an escape) before the quotes count.
bool has_control_character(std::string_view text);

// "cd '<bench>' && bench [--site '<site>' ]<subcommand>" for one action of the table; throws
// vrlq::Error for an action not in the table or a name with a control character.
std::string bench_command_line(std::string_view bench, const std::optional<std::string>& site, std::string_view action);

// erpnext_bench, erpnext_workers, erpnext_logs and erpnext_command.
void register_erpnext_commands(CommandTable& t);

}  // namespace vrlq
