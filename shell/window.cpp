#include "shell/window.h"

#include "app/app.h"
#include "app/bridge/router.h"
#include "app/bridge/wire.h"
#include "app/config.h"
#include "app/sessions.h"
#include "core/diagnostic.h"
#include "core/error.h"
#include "shell/call_gate.h"
#include "shell/clipboard_plugin.h"
#include "shell/dialog_plugin.h"
#include "shell/file_drop.h"
#include "shell/invocation_key.h"
#include "shell/main_thread.h"
#include "shell/main_window.h"
#include "shell/page_delivery.h"
#include "shell/page_life.h"
#include "shell/start_context.h"
#include "shell/web_view.h"

#include <gtk/gtk.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vrlq::shell {

namespace {

constexpr const char* kDroppedKeyLine = "dropped a call without the right invocation key";
constexpr const char* kMalformedLine = "dropped a malformed call";

// The window holds the rooms together: the back end, its frame and web view, the page's life,
// the bridge's delivery to the page and the page's calls into the back end.
class Window final : public Host {
public:
    Window(Options options, std::string key, mode_t user_umask)
        : options_(std::move(options)),
          key_(std::move(key)),
          app_(*this, runtime_),
          dispatcher_(app_, std::move(options_.commands)),
          router_(dispatcher_),
          life_(app_, user_umask, [this] { delivery_.drop_owed(); }) {}

    void start(const StartContext& ctx) {
        life_.start_setup();
        add_tray_icon(ctx.tray_icon);
        window_ = create_main_window(ctx.window_icons);
        PageHooks hooks;
        hooks.assets = options_.assets;
        hooks.call = [this](JSCValue* value) { receive(value); };
        hooks.settled = [this] { return life_.settled(); };
        hooks.committed = [this] { life_.committed(); };
        hooks.process_ended = [this] { life_.process_ended(); };
        view_ = create_web_view(ctx, options_.show_page_console, std::move(hooks));
        delivery_.attach(view_);
        watch_file_drops(view_, [this](Json payload) { emit(wire::kDragDrop, std::move(payload)); });
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        load_page(view_);
        gtk_widget_show_all(GTK_WIDGET(window_));
        add_dialog_plugin(router_, window_);
        add_clipboard_plugin(router_);
    }

    [[noreturn]] void finish() {
        life_.await_setup();
        close_all_sessions(app_);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(exit_code_);
    }

    // Host: callable from any thread.
    void send_channel(std::uint32_t channel, std::span<const std::uint8_t> bytes) override {
        delivery_.outbox().push_channel(channel, bytes);
    }
    void emit(std::string_view event, Json payload) override {
        delivery_.outbox().push_message(wire::event(event, std::move(payload)));
    }
    std::optional<std::string> flash_window() override {
        on_main_thread([this] { flash_unless_active(window_); });
        return std::nullopt;
    }
    void request_exit(int code) override {
        on_main_thread([this, code] {
            exit_code_ = code;
            gtk_main_quit();
        });
    }

private:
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
        call.respond = [this, id = *in.id, generation = life_.generation()](Reply r) {
            if (generation != life_.generation()) return;
            delivery_.outbox().push_text(wire::answer_text(id, std::move(r)));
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
    Runtime runtime_;
    PageDelivery delivery_;
    App app_;
    Dispatcher dispatcher_;
    Router router_;
    PageLife life_;

    // GTK main thread only.
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    int exit_code_ = 0;
};

std::string display_name() {
    const char* d = gdk_get_display_arg_name();
    if (!d) d = std::getenv("DISPLAY");
    return d ? d : "";
}

}  // namespace

void run(Options options) {
    choose_page_painting();
    std::string key = make_invocation_key();
    StartContext ctx = build_start_context(key);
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
