#pragma once
// Variables the window sets in its own environment for the web engine's processes, which take
// their settings only from the environment they inherit. Programs the user starts from here (a
// local shell, the browser a link opens in) get the environment without them.
#include <string>
#include <vector>

namespace vrlq {

// Sets `name` to `value` unless the environment has it already: then the user's own value stays,
// and is passed on like any other. Call before any other thread starts.
void set_engine_variable(const char* name, const char* value);

// The names set_engine_variable added.
const std::vector<std::string>& engine_variables();

// This process's environment without the variables added for the engine: "NAME=value" entries.
std::vector<std::string> user_environment();

}  // namespace vrlq
