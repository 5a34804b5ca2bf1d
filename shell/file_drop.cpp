/*
 * Follows a file drag over the web view through four GTK signals and reports it to `emit` as
 * enter, over, drop and leave. The first motion claims the drag and asks for its URI list, which
 * arrives later; enter waits for those paths, and over is sent only after it. A drop that comes
 * before the paths is held until they arrive. The handlers share one DropWatch, and they hide a
 * claimed drag from the web view by returning TRUE or stopping the signal.
 */
#include "shell/file_drop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace vrlq::shell {

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
    std::vector<std::string> paths;
    std::size_t at = 0;
    while (at < uri_list.size()) {
        std::size_t end = uri_list.find('\n', at);
        if (end == std::string_view::npos) end = uri_list.size();
        std::string line(uri_list.substr(at, end - at));
        // Past the end after a last line without a newline, which ends the loop.
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        char* host = nullptr;
        char* path = g_filename_from_uri(line.c_str(), &host, nullptr);
        bool local = path && (!host || std::strcmp(host, "localhost") == 0);
        if (local) paths.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    return paths;
}

namespace {

// One drag from outside at a time: GTK delivers motion, then "leave" right before "drop".
struct DropWatch {
    std::function<void(Json)> emit;
    bool active = false;        // a file drag from outside is over the view
    bool have_paths = false;    // its paths have arrived (the "enter" event has gone out)
    bool drop_pending = false;  // dropped before its paths arrived
    int data_requests = 0;      // our requests for the URI list not answered yet
    int x = 0, y = 0;
    std::vector<std::string> paths;
    // The idle source that will report a leave, 0 when none is waiting.
    guint leave_source = 0;

    // Leaves data_requests alone: an answer still on its way must be recognised as ours even after
    // the drag is over.
    void reset() {
        active = have_paths = drop_pending = false;
        paths.clear();
    }
};

void request_paths(DropWatch& w, GtkWidget* widget, GdkDragContext* ctx, guint time) {
    ++w.data_requests;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
}

Json position(int x, int y) { return Json{{"x", x}, {"y", y}}; }

Json event(const char* type, const DropWatch& w, bool with_paths) {
    Json j = Json::object();
    j["type"] = type;
    if (with_paths) j["paths"] = w.paths;
    j["position"] = position(w.x, w.y);
    return j;
}

// A drag of files from another program: it offers a URI list and none of the page's own types.
bool is_outside_file_drag(GtkWidget* widget, GdkDragContext* ctx) {
    if (gtk_drag_get_source_widget(ctx) == widget) return false;
    bool uris = false;
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
        gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
        std::string_view n(name);
        if (n == "text/uri-list") uris = true;
        bool page_type = n.starts_with("application/vrlq-");
        // `n` points into `name`, so the type is tested before this.
        g_free(name);
        if (page_type) return false;
    }
    return uris;
}

void finish_drop(DropWatch& w, GdkDragContext* ctx, guint time) {
    w.emit(event("drop", w, true));
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    w.reset();
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto& w = *static_cast<DropWatch*>(data);
    // The origin is examined on the first motion only; after that the drag is ours until reset().
    if (!w.active && !is_outside_file_drag(widget, ctx)) return FALSE;
    // Motion after a leave means the drag is still here, so the waiting report is cancelled.
    if (w.leave_source) {
        g_source_remove(w.leave_source);
        w.leave_source = 0;
    }
    w.x = x;
    w.y = y;
    if (!w.active) {
        w.active = true;
        request_paths(w, widget, ctx, time);
    } else if (w.have_paths) {
        w.emit(event("over", w, false));
    }
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
             gpointer data) {
    auto& w = *static_cast<DropWatch*>(data);
    if (w.data_requests == 0) return;  // the web view's own request
    --w.data_requests;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (!w.active) return;  // the drag left before its paths came
    const guchar* raw = gtk_selection_data_get_data(sel);
    gint len = gtk_selection_data_get_length(sel);
    w.paths = paths_from_uri_list(raw && len > 0 ? std::string_view(reinterpret_cast<const char*>(raw), len) : "");
    // Enter goes out once per drag, also ahead of a drop that was waiting, so the page sees enter
    // before drop.
    if (!w.have_paths) {
        w.have_paths = true;
        w.emit(event("enter", w, true));
    }
    if (w.drop_pending) finish_drop(w, ctx, time);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto& w = *static_cast<DropWatch*>(data);
    if (!w.active) return FALSE;
    // The leave that GTK sent just before this drop must not reset the state.
    if (w.leave_source) {
        g_source_remove(w.leave_source);
        w.leave_source = 0;
    }
    w.x = x;
    w.y = y;
    if (w.have_paths) {
        finish_drop(w, ctx, time);
    } else {
        w.drop_pending = true;
        // A request already under way will serve the drop as well.
        if (w.data_requests == 0) request_paths(w, widget, ctx, time);
    }
    return TRUE;
}

// "leave" also comes just before a drop; only a leave that no drop follows is reported.
void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto& w = *static_cast<DropWatch*>(data);
    if (!w.active) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (w.leave_source) return;
    w.leave_source = g_idle_add(
        [](gpointer p) -> gboolean {
            auto& w = *static_cast<DropWatch*>(p);
            w.leave_source = 0;
            if (w.active && !w.drop_pending) {
                // Without an enter the page knows of no drag, so there is none to end.
                if (w.have_paths) w.emit(Json{{"type", "leave"}});
                w.reset();
            }
            return G_SOURCE_REMOVE;
        },
        &w);
}

}  // namespace

void watch_file_drops(WebKitWebView* view, std::function<void(Json)> emit) {
    auto* w = new DropWatch;
    w->emit = std::move(emit);  // lives as long as the view
    // Ties the watch to the view: it is deleted when the view is finalised.
    g_object_set_data_full(G_OBJECT(view), "vrlq-drop-watch", w, [](gpointer p) { delete static_cast<DropWatch*>(p); });
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), w);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), w);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), w);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), w);
}

}  // namespace vrlq::shell
