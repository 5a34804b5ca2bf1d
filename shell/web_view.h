#pragma once
// The web view that shows the page: its settings and storage, the vrlq:// origin it serves, the
// bridge's two scripts in the page's top frame only, and what the view may load and open.
#include "shell/start_context.h"
#include "shell/window.h"

#include <functional>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _JSCValue JSCValue;

namespace vrlq::shell {

// How the page's process paints, for this machine; called before any thread starts.
void choose_page_painting();

// Whether `uri` is of our own origin.
bool is_own_uri(const char* uri);

// What the view hands to the rest of the window.
struct PageHooks {
    AssetSource assets;
    // One call of the page, from the bridge's privileged half.
    std::function<void(JSCValue*)> call;
    // Whether a reload, back or forward now would empty the page.
    std::function<bool()> settled;
    // A new document was committed.
    std::function<void()> committed;
    // The page's process died; the view loads the page again after this returns.
    std::function<void()> process_ended;
};

// A view with the bridge's scripts of `ctx`; `hooks` live as long as the view.
WebKitWebView* create_web_view(const StartContext& ctx, bool show_page_console, PageHooks hooks);

// Loads the page's first document.
void load_page(WebKitWebView* view);

}  // namespace vrlq::shell
