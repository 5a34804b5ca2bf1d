/*
 * Builds the main window and the tray icon from raw RGBA pixels and controls the urgency hint.
 * create_main_window wires two signals that outlast it: destroy ends the main loop, and gaining
 * focus clears the hint that flash_unless_active sets. GTK must be initialised before these
 * functions are called.
 */
#include "shell/main_window.h"

#include "app/config.h"

#include <gtk/gtk.h>

#include <string>

namespace vrlq::config {

// The main window's first size, its smallest, and where it opens.
inline constexpr int kWindowWidth = 1180, kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 720, kWindowMinHeight = 420;
inline constexpr bool kWindowCentered = true;

}  // namespace vrlq::config

namespace vrlq::shell {

namespace {

// `rgba` must hold size * size * 4 bytes, rows without padding: 4096 bytes for 32 pixels.
// g_bytes_new copies them, so the vector may go afterwards; the caller owns the returned pixbuf.
GdkPixbuf* pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba, int size) {
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
    g_bytes_unref(bytes);
    return pb;
}

}  // namespace

GtkWindow* create_main_window(const std::vector<std::vector<std::uint8_t>>& icon_images) {
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, std::string(config::kProductName).c_str());
    gtk_window_set_default_size(window, config::kWindowWidth, config::kWindowHeight);
    GdkGeometry min{};
    min.min_width = config::kWindowMinWidth;
    min.min_height = config::kWindowMinHeight;
    gtk_window_set_geometry_hints(window, nullptr, &min, GDK_HINT_MIN_SIZE);
    if (config::kWindowCentered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, TRUE);
    GList* icons = nullptr;
    // Images and sizes are paired by index, so there may be no more images than kWindowIconSizes
    // has entries.
    for (std::size_t i = 0; i < icon_images.size(); ++i)
        icons = g_list_append(icons, pixbuf_from_rgba(icon_images[i], kWindowIconSizes[i]));
    gtk_window_set_icon_list(window, icons);
    // Serves windows that have no icons of their own.
    gtk_window_set_default_icon_list(icons);
    // Both calls took their own references, so ours are released with the list.
    g_list_free_full(icons, g_object_unref);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                         // FALSE lets GTK's own focus handling run as well.
                         return FALSE;
                     }),
                     nullptr);
    return window;
}

void add_tray_icon(const std::vector<std::uint8_t>& rgba) {
    GdkPixbuf* pb = pixbuf_from_rgba(rgba, kTrayIconSize);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* tray = gtk_status_icon_new_from_pixbuf(pb);
    gtk_status_icon_set_name(tray, std::string(config::kTrayId).c_str());
    gtk_status_icon_set_title(tray, std::string(config::kProductName).c_str());
    gtk_status_icon_set_tooltip_text(tray, std::string(config::kTrayTooltip).c_str());
    gtk_status_icon_set_visible(tray, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pb);
}

void flash_unless_active(GtkWindow* window) {
    if (window && !gtk_window_is_active(window)) gtk_window_set_urgency_hint(window, TRUE);
}

}  // namespace vrlq::shell
