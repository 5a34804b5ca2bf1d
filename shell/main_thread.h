#pragma once
// Work handed to the GTK main thread from any thread.
#include <glib.h>

#include <functional>

namespace vrlq::shell {

// Runs `fn` on the GTK main thread, after what is already queued there.
inline void on_main_thread(std::function<void()> fn) {
    using Fn = std::function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<Fn*>(p))();
            return G_SOURCE_REMOVE;
        },
        new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
}

}  // namespace vrlq::shell
