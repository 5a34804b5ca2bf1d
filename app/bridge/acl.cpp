/*
 * Decides whether a full plugin command name is on an allow list fixed at compile time. Each
 * plugin has an array of command names, one table pairs those arrays with plugin names, and the
 * lookup splits the name at its bar, finds the plugin and searches its array. Whatever is not
 * listed is refused, and nothing here changes at run time, so concurrent lookups need no lock.
 */
#include "app/bridge/acl.h"

#include <algorithm>
#include <array>
#include <string>

namespace vrlq::acl {

namespace {

// Granted: the default sets of the core plugins, two window commands that change the window,
// the dialog plugin's open and save (not message: the page has dialogs of its own), and the
// clipboard plugin's read_text (the terminal's paste).
// Nothing of the file-system plugin: no part of the program serves or calls it.
constexpr std::string_view kApp[] = {"bundle_type", "identifier", "name", "register_listener",
                                     "remove_listener", "shell_version", "supports_multiple_windows", "version"};
constexpr std::string_view kClipboard[] = {"read_text"};
constexpr std::string_view kDialog[] = {"open", "save"};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenu[] = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
    "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
    "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"};
constexpr std::string_view kPath[] = {"basename", "dirname", "extname", "is_absolute",
                                      "join", "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                                         "webview_size"};
constexpr std::string_view kWindow[] = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
    "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
    "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
    "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
    "scale_factor", "scene_identifier", "set_title", "start_dragging", "theme", "title"};

// A view of one plugin's list: first points into an array above, which has static storage, so the
// pointer stays good for the whole run.
struct Plugin {
    std::string_view name;
    const std::string_view* first;
    std::size_t count;
};
// Takes the array by reference so that its length N is deduced; adding a name to a list needs no
// count to be kept in step.
template <std::size_t N>
constexpr Plugin plugin(std::string_view name, const std::string_view (&cmds)[N]) {
    return {name, cmds, N};
}
// A list grants nothing until it is entered here. Give each plugin name one entry: the lookup
// returns from the first match and would not reach a second.
constexpr Plugin kPlugins[] = {plugin("app", kApp),       plugin("clipboard", kClipboard), plugin("dialog", kDialog),   plugin("event", kEvent),
                               plugin("image", kImage),   plugin("menu", kMenu),       plugin("path", kPath),
                               plugin("resources", kResources), plugin("tray", kTray), plugin("webview", kWebview),
                               plugin("window", kWindow)};

}  // namespace

bool allows(std::string_view full_name) {
    constexpr std::string_view prefix = "plugin:";
    if (!full_name.starts_with(prefix)) return false;
    full_name.remove_prefix(prefix.size());
    // Splits at the first bar: window|set_title gives window and set_title, while window|a|b
    // leaves a|b, which matches no entry.
    auto bar = full_name.find('|');
    if (bar == std::string_view::npos) return false;
    auto plugin_name = full_name.substr(0, bar);
    auto command = full_name.substr(bar + 1);
    // Both parts are compared whole and case-sensitively, and the search is linear, so the lists
    // need no sorted order.
    for (const auto& p : kPlugins)
        if (p.name == plugin_name) return std::find(p.first, p.first + p.count, command) != p.first + p.count;
    return false;
}

}  // namespace vrlq::acl
