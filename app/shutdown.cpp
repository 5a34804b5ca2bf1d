/*
 * Ends the program's sessions by handing the App to close_all_sessions.
 */
#include "app/shutdown.h"

#include "app/sessions.h"

namespace vrlq {

void shutdown_sessions(App& app) { close_all_sessions(app); }

}  // namespace vrlq
