// The one place where each subsystem's commands join the table.
#include "app/app_commands.h"
#include "app/bridge/dispatcher.h"
#include "app/erpnext.h"
#include "app/files.h"
#include "app/inventory_commands.h"
#include "app/secrets.h"
#include "app/sessions.h"

namespace vrlq {

CommandTable all_commands() {
    CommandTable t;
    register_app_commands(t);
    register_erpnext_commands(t);
    register_host_commands(t);
    register_key_commands(t);
    register_file_commands(t);
    register_settings_commands(t);
    register_snippet_commands(t);
    register_session_commands(t);
    register_vault_commands(t);
    return t;
}

}  // namespace vrlq
