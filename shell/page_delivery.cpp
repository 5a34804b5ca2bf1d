#include "shell/page_delivery.h"

#include "shell/bridge_names.h"
#include "shell/main_thread.h"
#include "shell/web_view.h"

#include <malloc.h>
#include <webkit2/webkit2.h>

#include <cstdint>

namespace vrlq::shell {

namespace {

// About this much base64 text is handed to the page at a time, and at most this many batches are
// on their way at once (the next is prepared while the page takes the last).
constexpr std::size_t kMaxBatch = 4 << 20;
constexpr int kBatchesInFlight = 2;
// Output of at least this much handed to the page leaves its batches' memory in the heap; once no
// batch has left for kQuietMs, it goes back to the system.
constexpr std::size_t kTrimAfterBytes = 16 << 20;
constexpr guint kQuietMs = 1000;

}  // namespace

PageDelivery::PageDelivery() : outbox_([this] { on_main_thread([this] { flush(); }); }) {}

void PageDelivery::attach(WebKitWebView* view) {
    view_ = view;
}

void PageDelivery::drop_owed() {
    outbox_.take(SIZE_MAX);
}

// Hands the queued frames to the page in batches; while the page is busy, batches grow.
void PageDelivery::flush() {
    if (delivering_ >= kBatchesInFlight || !view_) return;
    std::string batch = outbox_.take(kMaxBatch);
    if (batch.empty() || !is_own_uri(webkit_web_view_get_uri(view_))) return;
    delivered_since_trim_ += batch.size();
    delivered_lately_ = true;
    trim_when_quiet();
    // Run in the bridge's own world, where the delivery function lives; it settles once the
    // page has taken the batch.
    static const std::string body = "return " + std::string(kDeliverFunction) + "(batch);";
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    // The batch's own buffer (its terminating NUL included) becomes the string value: a batch of
    // megabytes is not copied again on this thread.
    auto* owned = new std::string(std::move(batch));
    GBytes* text = g_bytes_new_with_free_func(owned->c_str(), owned->size() + 1,
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, text, TRUE));
    g_bytes_unref(text);
    // WebKit reads the arguments without taking them: the floating reference is ours to sink
    // and release, or every batch stays allocated.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    ++delivering_;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), arguments, kBridgeWorld, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer self) {
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
            if (v) g_object_unref(v);
            if (err) g_error_free(err);  // the page went away meanwhile
            static_cast<PageDelivery*>(self)->delivered();
        },
        this);
    g_variant_unref(arguments);
}

void PageDelivery::delivered() {
    --delivering_;
    flush();
}

// Arms a check each kQuietMs once a flood of output has gone out; the first check that finds
// no batch sent since the last gives the heap back.
void PageDelivery::trim_when_quiet() {
    if (trim_timer_ || delivered_since_trim_ < kTrimAfterBytes) return;
    trim_timer_ = g_timeout_add(kQuietMs, [](gpointer self) -> gboolean {
        auto* d = static_cast<PageDelivery*>(self);
        if (d->delivered_lately_ || d->delivering_ > 0) {
            d->delivered_lately_ = false;
            return G_SOURCE_CONTINUE;
        }
        malloc_trim(0);
        d->delivered_since_trim_ = 0;
        d->trim_timer_ = 0;
        return G_SOURCE_REMOVE;
    }, this);
}

}  // namespace vrlq::shell
