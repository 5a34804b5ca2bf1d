/*
 * Fills the placeholders of two bridge script templates and draws the icons, all on a short-lived
 * thread that the caller waits for. The installed fonts are looked up once, and that one result
 * supplies four of the page script's values. Both scripts receive the same handshake event name,
 * while the key goes into the bridge world's script alone.
 */
#include "shell/start_context.h"

#include "app/fonts.h"
#include "app/sessions.h"
#include "core/error.h"
#include "core/json.h"
#include "shell/bridge_names.h"
#include "shell/bridge_script.h"
#include "shell/emblem.h"
#include "shell/main_window.h"

#include <pthread.h>

#include <cstring>

namespace vrlq::shell {

namespace {

// The name of the events on which the two halves of the bridge hand over their private channel.
constexpr std::string_view kHandshakeEvent = "vrlq-bridge-handshake";
// 8 << 20 is 8388608 bytes, the 8MiB that the failure message below spells out; change both
// together.
constexpr std::size_t kContextStack = 8 << 20;

// The search resumes after the inserted text, so a value containing `what` is not expanded again:
// "a" to "aa" turns "aba" into "aabaa" and stops. `what` must not be empty, since it would match
// at every position and the loop would never end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Every family the page's font lists name ({"ui": [...], ...}).
std::vector<std::string> families_in_page_font_lists() {
    // A family named in several lists is kept once for each.
    std::vector<std::string> names;
    Json lists = Json::parse(kPageFontLists);
    for (const auto& list : lists)
        for (const auto& name : list) names.push_back(name.get<std::string>());
    return names;
}

StartContext build(const std::string& key) {
    StartContext c;
    c.bridge_script = std::string(kBridgeScriptTemplate);
    replace_all(c.bridge_script, "__VRLQ_HANDSHAKE__", json_quote(kHandshakeEvent));
    InstalledFonts fonts = installed_fonts(families_in_page_font_lists());
    replace_all(c.bridge_script, "__VRLQ_FONTS__", json_text(Json(fonts.monospace)));
    replace_all(c.bridge_script, "__VRLQ_FONT_FAMILIES__", json_text(Json(fonts.found)));
    replace_all(c.bridge_script, "__VRLQ_MISSING_FONT_FAMILIES__", json_text(Json(fonts.missing)));
    replace_all(c.bridge_script, "__VRLQ_SYSTEM_UI_FONT__", json_quote(fonts.system_ui));
    replace_all(c.bridge_script, "__VRLQ_LOCAL_SHELLS__", json_text(local_shell_list()));
    c.bridge_world_script = std::string(kBridgeWorldScriptTemplate);
    replace_all(c.bridge_world_script, "__VRLQ_HANDSHAKE__", json_quote(kHandshakeEvent));
    replace_all(c.bridge_world_script, "__VRLQ_DELIVER_NAME__", json_quote(kDeliverFunction));
    replace_all(c.bridge_world_script, "__VRLQ_KEY__", json_quote(key));
    for (int size : kWindowIconSizes) c.window_icons.push_back(emblem_rgba(size));
    c.tray_icon = emblem_rgba(kTrayIconSize);
    return c;
}

}  // namespace

StartContext build_start_context(const std::string& key) {
    // Lives on the caller's stack and borrows `key`, which holds because the caller joins the
    // thread before returning.
    struct Job {
        const std::string& key;
        StartContext out;
    } job{key, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            pthread_setname_np(pthread_self(), "vrlq-context");
            j->out = build(j->key);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fail_fast("unable to create thread with 8MiB stack", std::strerror(rc));
    // Only after the join is `out` complete and free to be moved from.
    pthread_join(thread, nullptr);
    return std::move(job.out);
}

}  // namespace vrlq::shell
