#pragma once
// The bridge's delivery: what the back end sends the page waits in one ordered outbox and is
// handed to the page in batches, in the bridge's own world; once a flood of output has gone
// quiet, the heap its batches used goes back to the system.
#include "shell/outbox.h"

#include <glib.h>

#include <cstddef>

typedef struct _WebKitWebView WebKitWebView;

namespace vrlq::shell {

class PageDelivery {
public:
    PageDelivery();
    PageDelivery(const PageDelivery&) = delete;
    PageDelivery& operator=(const PageDelivery&) = delete;

    // Any thread.
    Outbox& outbox() { return outbox_; }

    // GTK main thread only. Delivery starts once the view is there.
    void attach(WebKitWebView* view);
    // A new document replaced the page: what was owed to the old one goes nowhere.
    void drop_owed();

private:
    void flush();
    void delivered();
    void trim_when_quiet();

    Outbox outbox_;
    WebKitWebView* view_ = nullptr;
    int delivering_ = 0;  // batches on their way to the page
    std::size_t delivered_since_trim_ = 0;
    bool delivered_lately_ = false;  // since the quiet timer last looked
    guint trim_timer_ = 0;
};

}  // namespace vrlq::shell
