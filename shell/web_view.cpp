#include "shell/web_view.h"

#include "app/bridge/wire.h"
#include "app/config.h"
#include "app/paths.h"
#include "core/diagnostic.h"
#include "core/engine_environment.h"
#include "core/error.h"
#include "core/spawn.h"
#include "shell/bridge_names.h"

#include <gio/gdesktopappinfo.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>

namespace vrlq::shell {

namespace {

// Whether a GPU could draw for the page: Mesa draws on the CPU where the machine has no render node
// or is told to draw in software. Looked at once.
bool gpu_present() {
    static const bool present = [] {
        if (const char* e = std::getenv("LIBGL_ALWAYS_SOFTWARE"); e && *e && std::string_view(e) != "0") return false;
        std::error_code ec;
        for (const auto& node : std::filesystem::directory_iterator("/dev/dri", ec))
            if (node.path().filename().string().starts_with("renderD")) return true;
        return false;
    }();
    return present;
}

// Compositing is off unless WEBKIT_DISABLE_COMPOSITING_MODE=0 leaves the choice to WebKit: where
// there is no GPU WebKit composites in software, which cost more memory and start-up time than it
// saved (bench/run measures both ways).
bool compositing_allowed() {
    const char* e = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    return e && std::string_view(e) == "0";
}

// Outside pages the user may follow a link to, in the system's browser.
bool is_external_link(const char* uri) {
    char* scheme = uri ? g_uri_parse_scheme(uri) : nullptr;
    bool ok = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
    g_free(scheme);
    return ok;
}

template <class Container>
GBytes* to_gbytes(Container&& c) {
    auto* heap = new std::decay_t<Container>(std::forward<Container>(c));
    return g_bytes_new_with_free_func(heap->data(), heap->size(),
                                      [](gpointer p) { delete static_cast<std::decay_t<Container>*>(p); }, heap);
}

template <class Container>
void finish_request(WebKitURISchemeRequest* req, Container&& body, const std::string& type,
                    const std::optional<std::string>& csp) {
    GBytes* bytes = to_gbytes(std::forward<Container>(body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(res, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(res, headers);
    webkit_uri_scheme_request_finish_with_response(req, res);
    g_object_unref(res);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void fail_request(WebKitURISchemeRequest* req, const char* text) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
}

// The view and its hooks.
struct Page {
    PageHooks hooks;
    WebKitWebView* view = nullptr;
};

// Answers a request of the vrlq:// scheme, from our own view and origin only.
void serve(WebKitURISchemeRequest* req, const Page& page) {
    if (webkit_uri_scheme_request_get_web_view(req) != page.view || !is_own_uri(webkit_uri_scheme_request_get_uri(req))) {
        fail_request(req, "not our origin");
        return;
    }
    try {
        assets::Response r = page.hooks.assets(webkit_uri_scheme_request_get_path(req));
        finish_request(req, std::move(r.body), r.content_type, r.csp);
    } catch (const std::exception& e) {
        fail_request(req, e.what());
    }
}

WebKitWebContext* create_web_context(Page* page) {
    WebKitWebsiteDataManager* data = nullptr;
    try {
        // Persistent, so that the page's local storage (its preferences) survives a restart.
        auto dir = app_data_dir() / "webview";
        data = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory",
                                               (dir / "cache").c_str(), nullptr);
    } catch (const Error& e) {
        print_diagnostic(std::string("the page's storage is not kept: ") + e.what());
        data = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    std::string scheme(config::kScheme);
    webkit_web_context_register_uri_scheme(
        ctx, scheme.c_str(),
        [](WebKitURISchemeRequest* req, gpointer p) { serve(req, *static_cast<const Page*>(p)); }, page, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return ctx;
}

WebKitUserContentManager* create_content_manager(const StartContext& ctx, Page* page) {
    // Both halves of the bridge go into the top frame of our own origin only: no sub-frame, and
    // no page of another origin, ever holds either. The message handler exists only in the
    // bridge's own world, so only its privileged half can send a call at all.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string allow = std::string(config::kOrigin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* world_script = webkit_user_script_new_for_world(
        ctx.bridge_world_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, world_script);
    webkit_user_script_unref(world_script);
    WebKitUserScript* page_script =
        webkit_user_script_new(ctx.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, page_script);
    webkit_user_script_unref(page_script);
    g_signal_connect(ucm, "script-message-received::vrlq",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
                         static_cast<Page*>(p)->hooks.call(webkit_javascript_result_get_js_value(r));
                         wire::wipe_stack_below();  // what reading the call left there
                     }),
                     page);
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, "vrlq", kBridgeWorld);
    return ucm;
}

WebKitSettings* create_settings(bool show_page_console) {
    WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, show_page_console);
    // WebGL only with a GPU: drawn in software, the terminal's GPU renderer loads a whole GL
    // driver into the page's process, holds tens of MiB there, and is no faster than the
    // terminal's own renderer, which then draws.
    if (!compositing_allowed())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (!compositing_allowed() || !gpu_present()) webkit_settings_set_enable_webgl(settings, FALSE);
    return settings;
}

// Opens `uri` in the system's browser, which gets the user's environment, not what was set for
// this window's engine.
void open_in_browser(WebKitWebView* view, const char* uri) {
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(view)));
    gdk_app_launch_context_set_timestamp(launch, GDK_CURRENT_TIME);
    for (const auto& name : engine_variables()) g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(launch), name.c_str());
    GError* err = nullptr;
    char* scheme = g_uri_parse_scheme(uri);
    GAppInfo* browser = scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
    g_free(scheme);
    if (browser && G_IS_DESKTOP_APP_INFO(browser)) {
        // The browser gets the descriptor limit this program was started with: GLib runs the setup
        // in the child, before the program.
        auto setup = [](gpointer) { restore_descriptor_limit(); };
        GList* uris = g_list_append(nullptr, const_cast<char*>(uri));
        g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(browser), uris, G_APP_LAUNCH_CONTEXT(launch),
                                                  G_SPAWN_SEARCH_PATH, setup, nullptr, nullptr, nullptr, &err);
        g_list_free(uris);
    } else {
        g_set_error(&err, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "no application opens %s", uri);
    }
    if (err) {
        print_diagnostic(std::string("could not open a link: ") + err->message);
        g_error_free(err);
    }
    if (browser) g_object_unref(browser);
    g_object_unref(launch);
}

// Only our own page stays in the window, loaded once: a reload, back or forward would empty it
// (only a crashed page is loaded again); a link the user follows out of it opens in the
// system's browser, and no new window is ever created.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto how = webkit_navigation_action_get_navigation_type(action);
    bool leaves_page = static_cast<Page*>(p)->hooks.settled() &&
                       (how == WEBKIT_NAVIGATION_TYPE_RELOAD || how == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ||
                        how == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri) && !leaves_page) {
        webkit_policy_decision_use(d);
        return TRUE;
    }
    webkit_policy_decision_ignore(d);
    if (webkit_navigation_action_is_user_gesture(action) && is_external_link(uri)) open_in_browser(view, uri);
    return TRUE;
}

// The page's alert, confirm and prompt open nothing: confirm answers false, prompt null.
// Leaving the page is never held up.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
}

void watch_page(WebKitWebView* view, Page* page) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), page);
    // WebKit's own menu (Back, Forward, Stop, Reload) never shows: the page has menus of its own,
    // and a reload would empty the window.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                         if (e == WEBKIT_LOAD_COMMITTED) static_cast<Page*>(p)->hooks.committed();
                     }),
                     page);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer p) {
                         print_diagnostic("the page's process ended; reloading");
                         static_cast<Page*>(p)->hooks.process_ended();
                         webkit_web_view_reload(v);
                     }),
                     page);
}

}  // namespace

void choose_page_painting() {
    // Compositing without a GPU: the page's process paints its layers on the CPU instead of through
    // Mesa's software GL, which held about 70 MiB more there and drew no faster. WebKit reads this
    // in the page's process, which inherits the environment.
    if (compositing_allowed() && !gpu_present()) set_engine_variable("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
}

bool is_own_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri), origin = config::kOrigin;
    return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
}

WebKitWebView* create_web_view(const StartContext& ctx, bool show_page_console, PageHooks hooks) {
    // Lives as long as the view, which lives until the process ends.
    auto* page = new Page{std::move(hooks)};
    WebKitSettings* settings = create_settings(show_page_console);
    WebKitWebContext* web_context = create_web_context(page);
    WebKitUserContentManager* ucm = create_content_manager(ctx, page);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(web_context);
    g_object_unref(ucm);
    page->view = view;
    g_object_set_data_full(G_OBJECT(view), "vrlq-page", page, [](gpointer p) { delete static_cast<Page*>(p); });
    watch_page(view, page);
    return view;
}

void load_page(WebKitWebView* view) {
    webkit_web_view_load_uri(view, (std::string(config::kOrigin) + "/index.html").c_str());
}

}  // namespace vrlq::shell
