#pragma once
#include "app/dispatcher.h"

namespace vrlq {

// True when the process runs with administrative rights (effective uid 0).
bool is_process_elevated();

// Started with this variable set, the program writes one byte to the FIFO it names once it is
// up, telling the copy that asked for the restart that it may end.
inline constexpr const char* kRestartNotifyVar = "VRLQ_RESTART_NOTIFY";
void notify_restart_requester();

void register_app_commands(CommandTable& t);

}  // namespace vrlq
