#pragma once
#include "app/bridge/dispatcher.h"

#include <string>

namespace vrlq {

// True when the process runs with administrative rights (effective uid 0).
bool is_process_elevated();

// Started with this variable set, the program writes one byte to the FIFO it names once it is
// up, telling the copy that asked for the restart that it may end. Only a FIFO (no symlink)
// owned by the user named in PKEXEC_UID gets it; anything else is ignored.
inline constexpr const char* kRestartNotifyVar = "VRLQ_RESTART_NOTIFY";
void notify_restart_requester();

// pkexec, by its full path: a PATH of the user's could name any program.
inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";

// Starts `exe` with administrative rights through `pkexec`, without arguments, in the
// executable's folder and with the display's environment, and waits until the new copy reports
// that it runs. Throws the failure sentence when pkexec ends without starting it.
bool spawn_elevated_copy(const std::string& exe, const char* pkexec = kPkexecPath);

void register_app_commands(CommandTable& t);

}  // namespace vrlq
