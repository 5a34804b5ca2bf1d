#pragma once
// Which plugin commands the page may call. The program's own commands from its own page are not
// checked; every plugin command and every call from another origin is.
#include <string_view>

namespace vrlq::acl {

// True when the full command name ("plugin:window|set_title") is granted to the main window.
bool allows(std::string_view full_name);

}  // namespace vrlq::acl
