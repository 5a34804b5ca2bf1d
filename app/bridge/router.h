#pragma once
// What happens to a call before the dispatcher, the same in the window and in the bridge host:
// the permission check of plugin commands and foreign origins, routing to plugins, and the
// "Command … not found" answer for names nobody handles.
#include "app/bridge/dispatcher.h"

#include <functional>
#include <map>
#include <string>

namespace vrlq {

struct CallOrigin {
    bool own_page = true;                 // from our own origin, local content
    std::string window_label = "main";
};

class Router {
public:
    // A plugin answers its call through call.respond; it gets the command part of the name.
    using Plugin = std::function<void(std::string_view command, Call call)>;

    explicit Router(Dispatcher& d) : dispatcher_(d) {}
    void add_plugin(std::string name, Plugin p) { plugins_[std::move(name)] = std::move(p); }
    void route(Call call, const CallOrigin& origin = {});

private:
    Dispatcher& dispatcher_;
    std::map<std::string, Plugin, std::less<>> plugins_;
};

}  // namespace vrlq
