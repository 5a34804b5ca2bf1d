#pragma once
// The "clipboard" plugin: "plugin:clipboard|read_text" {primary?: bool} answers the text of the
// desktop's clipboard (or of the X primary selection), or null when it holds no text. The page
// pastes with it: the web view reads only what the page itself copied.
#include "app/bridge/router.h"

namespace vrlq::shell {

void add_clipboard_plugin(Router& router);

}  // namespace vrlq::shell
