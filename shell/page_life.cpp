#include "shell/page_life.h"

#include "app/app.h"
#include "app/app_commands.h"
#include "app/sessions.h"

#include <glib.h>
#include <malloc.h>
#include <sys/stat.h>

namespace vrlq::shell {

namespace {

// Start-up's work (the back end's states, the page's first calls) is done this long after the first
// page is committed; the heap it freed then goes back to the system.
constexpr guint kStartUpSettledSeconds = 3;

}  // namespace

// The back end's states (opening the inventory database takes a while) are made on a thread of
// their own, beside the window and the page's loading, instead of holding up the main loop that
// serves the page; the page's first document waits for them (committed), so every call finds them.
void PageLife::start_setup() {
    setup_ = std::thread([this] {
        setup_app(app_);
        notify_restart_requester();
    });
}

void PageLife::await_setup() {
    if (setup_.joinable()) setup_.join();
}

// What the old page opened has no tab left to reach it, so it closes, as closing its tabs would
// have closed it; before the reload starts a new page process, so that its connections and
// listening ports are gone before then.
void PageLife::process_ended() {
    await_setup();
    close_all_sessions(app_);
    reloading_ = true;
}

void PageLife::committed() {
    // The back end's states are there before the page's first call, and made under the
    // program's own file mode mask.
    await_setup();
    // The web view's processes have started: the user's own mask again, before the page's
    // first call can start anything (a local shell inherits it).
    if (user_umask_) {
        umask(*user_umask_);
        user_umask_.reset();
    }
    // A page after the first (the page's process crashed): what the old page opened while its
    // process was going (process_ended closed the rest) closes too.
    if (generation_ > 0) close_all_sessions(app_);
    reloading_ = false;
    if (generation_ == 0)
        g_timeout_add_seconds(kStartUpSettledSeconds, [](gpointer) -> gboolean {
            malloc_trim(0);
            return G_SOURCE_REMOVE;
        }, nullptr);
    ++generation_;
    drop_owed_();
}

}  // namespace vrlq::shell
