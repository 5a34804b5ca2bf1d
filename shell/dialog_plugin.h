#pragma once
// The "dialog" plugin: "plugin:dialog|open" and "plugin:dialog|save" through the desktop's own file
// chooser. Answers the chosen path, a list of paths for a multiple choice, or null when cancelled.
#include "app/bridge/router.h"

typedef struct _GtkWindow GtkWindow;

namespace vrlq::shell {

void add_dialog_plugin(Router& router, GtkWindow* parent);

}  // namespace vrlq::shell
