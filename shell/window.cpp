#include "shell/window.h"

#include "app/app.h"
#include "app/app_commands.h"
#include "app/config.h"
#include "app/fonts.h"
#include "app/paths.h"
#include "app/bridge/router.h"
#include "app/sessions.h"
#include "app/bridge/wire.h"
#include "core/diagnostic.h"
#include "core/engine_environment.h"
#include "core/error.h"
#include "shell/bridge_script.h"
#include "shell/call_gate.h"
#include "shell/clipboard_plugin.h"
#include "shell/dialog_plugin.h"
#include "shell/emblem.h"
#include "shell/file_drop.h"
#include "shell/invocation_key.h"
#include "shell/main_thread.h"
#include "shell/outbox.h"

#include <gtk/gtk.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace vrlq::config {

// The main window's first size, its smallest, and where it opens.
inline constexpr int kWindowWidth = 1180, kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 720, kWindowMinHeight = 420;
inline constexpr bool kWindowCentered = true;

}  // namespace vrlq::config

namespace vrlq::shell {

namespace {

// The script world of the bridge's privileged half, which page scripts cannot enter; the function
// there that takes one batch of frames (base64) from the shell; the name of the events on which the
// two halves of the bridge hand over their private channel.
constexpr const char* kBridgeWorld = "vrlq-bridge";
constexpr std::string_view kDeliverFunction = "__VRLQ_DELIVER__";
constexpr std::string_view kHandshakeEvent = "vrlq-bridge-handshake";
// About this much base64 text is handed to the page at a time, and at most this many batches are
// on their way at once (the next is prepared while the page takes the last).
constexpr std::size_t kMaxBatch = 4 << 20;
constexpr int kBatchesInFlight = 2;
constexpr std::size_t kContextStack = 8 << 20;
// Start-up's work (the back end's states, the page's first calls) is done this long after the first
// page is committed; the heap it freed then goes back to the system.
constexpr guint kStartUpSettledSeconds = 3;
// Output of at least this much handed to the page leaves its batches' memory in the heap; once no
// batch has left for kQuietMs, it goes back to the system.
constexpr std::size_t kTrimAfterBytes = 16 << 20;
constexpr guint kQuietMs = 1000;
// The window's icon in the sizes desktops ask for: title bar, task bar, switcher, launcher. GTK
// hands the window system none larger than 128 pixels.
constexpr int kWindowIconSizes[] = {16, 24, 32, 48, 64, 128};

constexpr const char* kDroppedKeyLine = "dropped a call without the right invocation key";
constexpr const char* kMalformedLine = "dropped a malformed call";

// What start-up prepares before the window system runs.
struct Context {
    std::string bridge_script;        // the page's half, in the page's world
    std::string bridge_world_script;  // the privileged half, in kBridgeWorld
    std::vector<std::vector<std::uint8_t>> window_icons;  // RGBA, one per size of kWindowIconSizes
    std::vector<std::uint8_t> tray_icon;                  // 32 x 32 RGBA
};

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Every family the page's font lists name ({"ui": [...], ...}).
std::vector<std::string> families_in_page_font_lists() {
    std::vector<std::string> names;
    Json lists = Json::parse(kPageFontLists);
    for (const auto& list : lists)
        for (const auto& name : list) names.push_back(name.get<std::string>());
    return names;
}

Context build_context(const std::string& key) {
    Context c;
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
    c.tray_icon = emblem_rgba(32);
    return c;
}

// The context is built on a thread of its own with a large stack, as the rest of start-up waits.
Context build_context_on_own_thread(const std::string& key) {
    struct Job {
        const std::string& key;
        Context out;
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
            j->out = build_context(j->key);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fail_fast("unable to create thread with 8MiB stack", std::strerror(rc));
    pthread_join(thread, nullptr);
    return std::move(job.out);
}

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

bool is_own_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri), origin = config::kOrigin;
    return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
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

GdkPixbuf* pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba, int size) {
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
    g_bytes_unref(bytes);
    return pb;
}

class Window final : public Host {
public:
    Window(Options options, std::string key, mode_t user_umask)
        : options_(std::move(options)),
          key_(std::move(key)),
          user_umask_(user_umask),
          outbox_([this] { on_main_thread([this] { flush(); }); }),
          app_(*this, runtime_),
          dispatcher_(app_, std::move(options_.commands)),
          router_(dispatcher_) {}

    // The back end's states (opening the inventory database takes a while) are made on a thread of
    // their own, beside the window and the page's loading, instead of holding up the main loop that
    // serves the page; the page's first document waits for them (new_page), so every call finds them.
    void start(const Context& ctx) {
        setup_ = std::thread([this] {
            setup_app(app_);
            notify_restart_requester();
        });
        add_tray_icon(ctx);
        create_window(ctx);
        add_dialog_plugin(router_, window_);
        add_clipboard_plugin(router_);
    }

    [[noreturn]] void finish() {
        await_setup();
        close_all_sessions(app_);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(exit_code_);
    }

    // Host: callable from any thread.
    void send_channel(std::uint32_t channel, std::vector<std::uint8_t> bytes) override {
        outbox_.push_channel(channel, bytes);
    }
    void emit(std::string_view event, Json payload) override {
        outbox_.push_message(wire::event(event, std::move(payload)));
    }
    std::optional<std::string> flash_window() override {
        on_main_thread([this] {
            if (window_ && !gtk_window_is_active(window_)) gtk_window_set_urgency_hint(window_, TRUE);
        });
        return std::nullopt;
    }
    void request_exit(int code) override {
        on_main_thread([this, code] {
            exit_code_ = code;
            gtk_main_quit();
        });
    }

private:
    void add_tray_icon(const Context& ctx) {
        // A plain status icon: no menu and no handlers; with no tray on the desktop it simply
        // is not shown.
        GdkPixbuf* pb = pixbuf_from_rgba(ctx.tray_icon, 32);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        tray_ = gtk_status_icon_new_from_pixbuf(pb);
        gtk_status_icon_set_name(tray_, std::string(config::kTrayId).c_str());
        gtk_status_icon_set_title(tray_, std::string(config::kProductName).c_str());
        gtk_status_icon_set_tooltip_text(tray_, std::string(config::kTrayTooltip).c_str());
        gtk_status_icon_set_visible(tray_, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(pb);
    }

    WebKitWebContext* create_web_context() {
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
            [](WebKitURISchemeRequest* req, gpointer self) { static_cast<Window*>(self)->serve(req); }, this,
            nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        return ctx;
    }

    WebKitUserContentManager* create_content_manager(const Context& ctx) {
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
                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
                             static_cast<Window*>(self)->receive(webkit_javascript_result_get_js_value(r));
                             wire::wipe_stack_below();  // what reading the call left there
                         }),
                         this);
        webkit_user_content_manager_register_script_message_handler_in_world(ucm, "vrlq", kBridgeWorld);
        return ucm;
    }

    void create_window(const Context& ctx) {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window_, std::string(config::kProductName).c_str());
        gtk_window_set_default_size(window_, config::kWindowWidth, config::kWindowHeight);
        GdkGeometry min{};
        min.min_width = config::kWindowMinWidth;
        min.min_height = config::kWindowMinHeight;
        gtk_window_set_geometry_hints(window_, nullptr, &min, GDK_HINT_MIN_SIZE);
        if (config::kWindowCentered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        gtk_window_set_resizable(window_, TRUE);
        GList* icons = nullptr;
        for (std::size_t i = 0; i < ctx.window_icons.size(); ++i)
            icons = g_list_append(icons, pixbuf_from_rgba(ctx.window_icons[i], kWindowIconSizes[i]));
        gtk_window_set_icon_list(window_, icons);
        gtk_window_set_default_icon_list(icons);
        g_list_free_full(icons, g_object_unref);
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
        g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                             gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                             return FALSE;
                         }),
                         nullptr);

        WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
        webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.show_page_console);
        // WebGL only with a GPU: drawn in software, the terminal's GPU renderer loads a whole GL
        // driver into the page's process, holds tens of MiB there, and is no faster than the
        // terminal's own renderer, which then draws.
        if (!compositing_allowed())
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        if (!compositing_allowed() || !gpu_present()) webkit_settings_set_enable_webgl(settings, FALSE);
        WebKitWebContext* web_context = create_web_context();
        WebKitUserContentManager* ucm = create_content_manager(ctx);
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                             ucm, "settings", settings, nullptr));
        g_object_unref(settings);
        g_object_unref(web_context);
        g_object_unref(ucm);

        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        // WebKit's own menu (Back, Forward, Stop, Reload) never shows: the page has menus of its own,
        // and a reload would empty the window.
        g_signal_connect(view_, "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                        gpointer) -> gboolean { return TRUE; }),
                         nullptr);
        g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                             if (e == WEBKIT_LOAD_COMMITTED) static_cast<Window*>(self)->new_page();
                         }),
                         this);
        g_signal_connect(view_, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer self) {
                             print_diagnostic("the page's process ended; reloading");
                             static_cast<Window*>(self)->page_process_ended();
                             webkit_web_view_reload(v);
                         }),
                         this);
        watch_file_drops(view_, [this](Json payload) { emit(wire::kDragDrop, std::move(payload)); });

        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        webkit_web_view_load_uri(view_, (std::string(config::kOrigin) + "/index.html").c_str());
        gtk_widget_show_all(GTK_WIDGET(window_));
    }

    // Only our own page stays in the window, loaded once: a reload, back or forward would empty it
    // (only a crashed page is loaded again); a link the user follows out of it opens in the
    // system's browser, and no new window is ever created.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                     gpointer self) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* w = static_cast<Window*>(self);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        auto how = webkit_navigation_action_get_navigation_type(action);
        bool leaves_page = w->generation_ > 0 && !w->reloading_ &&
                           (how == WEBKIT_NAVIGATION_TYPE_RELOAD || how == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ||
                            how == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri) && !leaves_page) {
            webkit_policy_decision_use(d);
            return TRUE;
        }
        webkit_policy_decision_ignore(d);
        if (webkit_navigation_action_is_user_gesture(action) && is_external_link(uri)) {
            // The browser gets the user's environment, not what was set for this window's engine.
            GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(w->window_)));
            gdk_app_launch_context_set_timestamp(launch, GDK_CURRENT_TIME);
            for (const auto& name : engine_variables()) g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(launch), name.c_str());
            GError* err = nullptr;
            if (!g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(launch), &err)) {
                print_diagnostic(std::string("could not open a link: ") + err->message);
                g_error_free(err);
            }
            g_object_unref(launch);
        }
        return TRUE;
    }

    // The page's alert, confirm and prompt open nothing: confirm answers false, prompt null.
    // Leaving the page is never held up.
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
        if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return TRUE;
    }

    void await_setup() {
        if (setup_.joinable()) setup_.join();
    }

    // The page's process died: what the old page opened has no tab left to reach it, so it closes,
    // as closing its tabs would have closed it; before the reload starts a new page process, so
    // that its connections and listening ports are gone before then.
    void page_process_ended() {
        await_setup();
        close_all_sessions(app_);
        reloading_ = true;
    }

    // A new document replaced the page: what was owed to the old one goes nowhere.
    void new_page() {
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
        // process was going (page_process_ended closed the rest) closes too.
        if (generation_ > 0) close_all_sessions(app_);
        reloading_ = false;
        if (generation_ == 0)
            g_timeout_add_seconds(kStartUpSettledSeconds, [](gpointer) -> gboolean {
                malloc_trim(0);
                return G_SOURCE_REMOVE;
            }, nullptr);
        ++generation_;
        outbox_.take(SIZE_MAX);
    }

    void serve(WebKitURISchemeRequest* req) {
        if (webkit_uri_scheme_request_get_web_view(req) != view_ || !is_own_uri(webkit_uri_scheme_request_get_uri(req))) {
            fail_request(req, "not our origin");
            return;
        }
        try {
            assets::Response r = options_.assets(webkit_uri_scheme_request_get_path(req));
            finish_request(req, std::move(r.body), r.content_type, r.csp);
        } catch (const std::exception& e) {
            fail_request(req, e.what());
        }
    }

    // Hands the queued frames to the page in batches; while the page is busy, batches grow.
    void flush() {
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
                auto* w = static_cast<Window*>(self);
                --w->delivering_;
                w->flush();
            },
            this);
        g_variant_unref(arguments);
    }

    // Arms a check each kQuietMs once a flood of output has gone out; the first check that finds
    // no batch sent since the last gives the heap back.
    void trim_when_quiet() {
        if (trim_timer_ || delivered_since_trim_ < kTrimAfterBytes) return;
        trim_timer_ = g_timeout_add(kQuietMs, [](gpointer self) -> gboolean {
            auto* w = static_cast<Window*>(self);
            if (w->delivered_lately_ || w->delivering_ > 0) {
                w->delivered_lately_ = false;
                return G_SOURCE_CONTINUE;
            }
            malloc_trim(0);
            w->delivered_since_trim_ = 0;
            w->trim_timer_ = 0;
            return G_SOURCE_REMOVE;
        }, this);
    }

    // One call of the page, as the bridge's privileged half sends it: {key, id, cmd, args} as JSON
    // text. Only that half, in the top frame of our own origin, can reach this handler.
    void receive(JSCValue* value) {
        wire::IncomingCall in;
        Admission verdict = Admission::WrongKey;
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            verdict = admit_call(text, key_, in);
            OPENSSL_cleanse(text, std::strlen(text));  // calls carry secrets: no copy of their text stays
            g_free(text);
        }
        if (verdict == Admission::WrongKey) {
            print_diagnostic(kDroppedKeyLine);
            return;
        }
        if (verdict == Admission::Malformed) {
            print_diagnostic(kMalformedLine);
            return;
        }
        Call call;
        call.cmd = std::move(in.cmd);
        call.args = std::move(in.args);
        call.respond = [this, id = *in.id, generation = generation_.load()](Reply r) {
            if (generation != generation_.load()) return;
            outbox_.push_text(wire::answer_text(id, std::move(r)));
        };
        if (in.refusal) {
            call.respond(Reply::failure(*in.refusal));
            return;
        }
        CallOrigin origin;
        origin.own_page = is_own_uri(webkit_web_view_get_uri(view_));
        origin.window_label = std::string(config::kMainWindowLabel);
        router_.route(std::move(call), origin);
    }

    Options options_;
    const std::string key_;
    std::optional<mode_t> user_umask_;  // until the first page is committed
    Runtime runtime_;
    Outbox outbox_;
    App app_;
    Dispatcher dispatcher_;
    Router router_;
    std::atomic<std::uint64_t> generation_{0};
    std::thread setup_;  // joined before the first page's calls (new_page) or at the end

    // GTK main thread only.
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkStatusIcon* tray_ = nullptr;
    int delivering_ = 0;  // batches on their way to the page
    std::size_t delivered_since_trim_ = 0;
    bool delivered_lately_ = false;  // since the quiet timer last looked
    guint trim_timer_ = 0;
    bool reloading_ = false;  // the page's process ended and the page is loaded again
    int exit_code_ = 0;
};

std::string display_name() {
    const char* d = gdk_get_display_arg_name();
    if (!d) d = std::getenv("DISPLAY");
    return d ? d : "";
}

}  // namespace

void run(Options options) {
    // Compositing without a GPU: the page's process paints its layers on the CPU instead of through
    // Mesa's software GL, which held about 70 MiB more there and drew no faster. WebKit reads this
    // in the page's process, which inherits the environment; it is set before any thread starts.
    if (compositing_allowed() && !gpu_present()) set_engine_variable("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
    std::string key = make_invocation_key();
    Context ctx = build_context_on_own_thread(key);
    g_set_prgname(std::string(config::kPackageName).c_str());
    g_set_application_name(std::string(config::kProductName).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::string name = display_name();
        fail_fast(std::string(config::kProductName) + " failed to start",
                  name.empty() ? "cannot open display" : "cannot open display " + name);
    }
    // GTK took the user's locale; numbers we read and write (settings, recordings) must not
    // follow a decimal comma.
    setlocale(LC_NUMERIC, "C");
    // The web view's own processes write its data (local storage, caches) with the file mode mask
    // they start with, so they start with one that keeps it the user's alone. The window puts the
    // user's mask back once the first page is committed, before any call of the page runs.
    mode_t user_umask = umask(077);
    // Lives until the process ends: runtime threads and GTK callbacks refer to it.
    auto* window = new Window(std::move(options), std::move(key), user_umask);
    window->start(ctx);
    ctx = {};
    gtk_main();
    window->finish();
}

}  // namespace vrlq::shell
