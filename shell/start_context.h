#pragma once
// What start-up prepares before the window system runs: the bridge's two scripts filled in for
// this run, and the program's icons.
#include <cstdint>
#include <string>
#include <vector>

namespace vrlq::shell {

struct StartContext {
    std::string bridge_script;        // the page's half, in the page's world
    std::string bridge_world_script;  // the privileged half, in kBridgeWorld
    std::vector<std::vector<std::uint8_t>> window_icons;  // RGBA, one per size of kWindowIconSizes
    std::vector<std::uint8_t> tray_icon;                  // kTrayIconSize squared, RGBA
};

// Built on a thread of its own with a large stack, as the rest of start-up waits; `key` is the
// run's invocation key, which only the privileged half holds.
StartContext build_start_context(const std::string& key);

}  // namespace vrlq::shell
