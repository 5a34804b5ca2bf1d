/*
 * Takes a call through the permission check, then to a registered plugin or to the dispatcher, and
 * itself answers a refused call or a name nobody handles.
 */
#include "app/bridge/router.h"

#include "app/bridge/acl.h"
#include "app/config.h"

namespace vrlq {

void Router::route(Call call, const CallOrigin& origin) {
    constexpr std::string_view prefix = "plugin:";
    bool is_plugin = std::string_view(call.cmd).starts_with(prefix);
    if (is_plugin || !origin.own_page) {
        if (!origin.own_page || origin.window_label != config::kMainWindowLabel || !acl::allows(call.cmd)) {
            call.respond(Reply::failure("Command " + call.cmd + " not allowed by ACL"));
            return;
        }
    }
    if (is_plugin) {
        std::string_view rest = std::string_view(call.cmd).substr(prefix.size());
        auto bar = rest.find('|');
        auto name = rest.substr(0, bar);
        auto it = plugins_.find(name);
        if (it == plugins_.end()) {
            call.respond(Reply::failure("plugin " + std::string(name) + " not found"));
            return;
        }
        // Copied out before the call is moved, because rest is a view into call.cmd. The
        // permission check above has already refused names without a bar.
        std::string command(rest.substr(bar + 1));
        it->second(command, std::move(call));
        return;
    }
    if (!dispatcher_.dispatch(call)) call.respond(Reply::failure("Command " + call.cmd + " not found"));
}

}  // namespace vrlq
