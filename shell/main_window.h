#pragma once
// The main window's frame: its size and place, its icons and the tray's, and the urgency hint
// that asks for the user's attention.
#include <cstdint>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace vrlq::shell {

// The window's icon in the sizes desktops ask for: title bar, task bar, switcher, launcher. GTK
// hands the window system none larger than 128 pixels.
inline constexpr int kWindowIconSizes[] = {16, 24, 32, 48, 64, 128};
inline constexpr int kTrayIconSize = 32;

// A top-level window at its first size and place, with `icons` (RGBA, one per kWindowIconSizes);
// closing it ends the main loop.
GtkWindow* create_main_window(const std::vector<std::vector<std::uint8_t>>& icons);

// A plain status icon from `rgba` (kTrayIconSize squared): no menu and no handlers; with no tray
// on the desktop it simply is not shown.
void add_tray_icon(const std::vector<std::uint8_t>& rgba);

// Marks the window as wanting attention unless it is the active one; focusing it clears the mark.
void flash_unless_active(GtkWindow* window);

}  // namespace vrlq::shell
