#pragma once
#include "app/bridge/dispatcher.h"

namespace vrlq {

// The host tree: tree_load, host_add/update/delete, group_add/update/delete, group_set_accent,
// host_auth, host_set_auth, and the imports putty_import and ssh_config_import.
void register_host_commands(CommandTable& t);

// New SSH key pairs: key_generate, default_key_dir.
void register_key_commands(CommandTable& t);

// Settings layers: settings_read/write/reset_all, settings_schema, appearance_get.
void register_settings_commands(CommandTable& t);

// Snippets, variables, playbooks and trigger rules: snippets_list, snippet_add/update/delete/move,
// snippet_placeholders/fill/apply_variables, variables_list, variable_set/rename/delete,
// playbooks_list, playbook_save/delete/targets, triggers_list, trigger_save/enable/delete.
void register_snippet_commands(CommandTable& t);

}  // namespace vrlq
