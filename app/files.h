#pragma once
#include "app/bridge/dispatcher.h"

namespace vrlq {

// The files panel's local side: local_list, local_home.
void register_file_commands(CommandTable& t);

}  // namespace vrlq
