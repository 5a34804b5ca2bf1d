#pragma once
#include "app/app.h"

namespace vrlq {

// Closes every open session; called once when the program ends.
void shutdown_sessions(App& app);

}  // namespace vrlq
