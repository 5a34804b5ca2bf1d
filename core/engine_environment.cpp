/*
 * Setting a variable records its name in one process-wide list, and the environment copy for
 * started programs leaves out entries whose name is on it.
 */
#include "core/engine_environment.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace vrlq {

namespace {

std::vector<std::string>& added() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

void set_engine_variable(const char* name, const char* value) {
    // setenv also returns 0 when it keeps an existing value, so getenv must come first to keep the
    // user's own variable off the list.
    if (std::getenv(name) || setenv(name, value, 0) != 0) return;
    added().emplace_back(name);
}

const std::vector<std::string>& engine_variables() { return added(); }

std::vector<std::string> user_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry = *e;
        bool engine_only = false;
        for (const auto& name : added())
            if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') engine_only = true;
        if (!engine_only) env.emplace_back(entry);
    }
    return env;
}

}  // namespace vrlq
