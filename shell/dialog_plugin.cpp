/*
 * Turns an open or save command into a native GTK file chooser and answers the call with what the
 * user picked. Options are read and checked first, while the call still belongs to the plugin
 * handler, so a bad one becomes a failure reply. A default path is then looked at on a detached
 * thread, and the dialog is built and shown back on the GTK thread; without one it is shown
 * directly. The call travels along by move and ends up in a Pending, which the response handler
 * answers and frees.
 */
#include "shell/dialog_plugin.h"

#include "app/bridge/wire.h"
#include "shell/main_thread.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <thread>

namespace vrlq::shell {

namespace {

struct DialogOptions {
    std::string title;
    bool multiple = false;
    bool directory = false;
    std::string default_path;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

[[noreturn]] void bad_options(std::string_view command, std::string_view why) {
    throw Error(wire::invalid_args("options", command, why));
}

// An option that is absent or null keeps its default, while one of the wrong type throws through
// bad_options; keys not read here are ignored.
DialogOptions read_options(std::string_view command, const Json& args) {
    DialogOptions o;
    if (!args.is_object() || !args.contains("options") || args["options"].is_null()) return o;
    const Json& j = args["options"];
    if (!j.is_object()) bad_options(command, "expected an object");
    auto text = [&](const char* key, std::string& out) {
        if (!j.contains(key) || j[key].is_null()) return;
        if (!j[key].is_string()) bad_options(command, std::string("`") + key + "` must be a string");
        out = j[key].get<std::string>();
    };
    auto flag = [&](const char* key, bool& out) {
        if (!j.contains(key) || j[key].is_null()) return;
        if (!j[key].is_boolean()) bad_options(command, std::string("`") + key + "` must be a boolean");
        out = j[key].get<bool>();
    };
    text("title", o.title);
    text("defaultPath", o.default_path);
    flag("multiple", o.multiple);
    flag("directory", o.directory);
    if (j.contains("filters") && !j["filters"].is_null()) {
        if (!j["filters"].is_array()) bad_options(command, "`filters` must be a list");
        for (const Json& f : j["filters"]) {
            // A missing key reads as null here and so fails the same type test as a wrong value.
            if (!f.is_object() || !f.value("name", Json()).is_string() || !f.value("extensions", Json()).is_array())
                bad_options(command, "each filter needs a `name` and a list of `extensions`");
            std::vector<std::string> exts;
            for (const Json& e : f["extensions"]) {
                if (!e.is_string()) bad_options(command, "extensions must be strings");
                exts.push_back(e.get<std::string>());
            }
            o.filters.emplace_back(f["name"].get<std::string>(), std::move(exts));
        }
    }
    return o;
}

void apply_filters(GtkFileChooser* chooser, const DialogOptions& o) {
    for (const auto& [name, exts] : o.filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, name.c_str());
        // Extensions come without their dot: "png" becomes the pattern "*.png", while "*" stays as
        // it is and matches every file.
        for (const auto& e : exts) gtk_file_filter_add_pattern(f, e == "*" ? "*" : ("*." + e).c_str());
        gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
    }
}

// What the file system says of the page's default path. Asking may block for as long as the
// file system takes (a network mount that no longer answers), so it is never asked on the GTK thread.
struct DefaultPathFacts {
    bool is_directory = false;
    bool exists = false;
};

DefaultPathFacts look_at(const std::string& path) {
    DefaultPathFacts f;
    if (path.empty()) return f;
    std::error_code ec;
    // The overload with an error code does not throw when the file system reports an error; an
    // exception leaving this thread would end the program.
    auto status = std::filesystem::status(path, ec);
    f.exists = std::filesystem::exists(status);
    f.is_directory = std::filesystem::is_directory(status);
    return f;
}

// Chooses the starting point case by case. An existing directory is opened as the folder, also
// when saving. Otherwise, saving "/tmp/a/new.txt" opens "/tmp/a" with "new.txt" as the suggested
// name, whether or not that file exists. Opening selects the file if it exists and falls back to
// its parent folder if not.
void apply_default_path(GtkFileChooser* chooser, const DialogOptions& o, const DefaultPathFacts& facts, bool saving) {
    if (o.default_path.empty()) return;
    std::filesystem::path p(o.default_path);
    if (facts.is_directory) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (saving) {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (facts.exists) {
        gtk_file_chooser_set_filename(chooser, p.c_str());
    } else if (p.has_parent_path()) {
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    }
}

struct Pending {
    Call call;
    bool multiple;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    // Stays null for each response other than accept, also in a multiple choice, so cancelling
    // differs from an empty list.
    Json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        Json list = Json::array();
        for (GSList* f = files; f; f = f->next) list.push_back(static_cast<const char*>(f->data));
        // Both the list and the names in it are ours to free; the JSON holds its own copies.
        g_slist_free_full(files, g_free);
        if (pending->multiple) result = std::move(list);
        else if (!list.empty()) result = list[0];
    }
    pending->call.respond(Reply::success(std::move(result)));
    delete pending;
    g_object_unref(dialog);
}

// On the GTK thread, once the default path has been looked at.
void show_dialog(bool saving, const DialogOptions& o, const DefaultPathFacts& facts, Call call, GtkWindow* parent) {
    // Saving takes precedence over `directory`.
    GtkFileChooserAction action = saving ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title = !o.title.empty() ? o.title.c_str() : saving ? "Save File" : "Open File";
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, saving);
    gtk_file_chooser_set_select_multiple(chooser, !saving && o.multiple);
    apply_filters(chooser, o);
    apply_default_path(chooser, o, facts, saving);
    // The same condition as for the chooser above, so that a save answers one path even when
    // `multiple` was asked for.
    auto* pending = new Pending{std::move(call), !saving && o.multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Takes the call over only once the options have been read: a bad option is answered by the caller.
void run_dialog(std::string_view command, Call& call, GtkWindow* parent) {
    bool saving = command == "save";
    DialogOptions o = read_options(command, call.args);
    if (o.default_path.empty()) {
        show_dialog(saving, o, {}, std::move(call), parent);
        return;
    }
    // The thread gets its own options and call, since run_dialog returns without waiting for it;
    // `command` is a view and is left out.
    std::thread([saving, o = std::move(o), call = std::move(call), parent]() mutable {
        DefaultPathFacts facts = look_at(o.default_path);
        on_main_thread([saving, o = std::move(o), facts, call = std::move(call), parent]() mutable {
            show_dialog(saving, o, facts, std::move(call), parent);
        });
    }).detach();
}

}  // namespace

void add_dialog_plugin(Router& router, GtkWindow* parent) {
    router.add_plugin("dialog", [parent](std::string_view command, Call call) {
        if (command != "open" && command != "save") {
            call.respond(Reply::failure("dialog command " + std::string(command) + " not found"));
            return;
        }
        try {
            // `call` goes by reference and is moved from only after read_options has succeeded, so
            // the catch can still answer it.
            run_dialog(command, call, parent);
        } catch (const Error& e) {
            call.respond(Reply::failure(e.what()));
        }
    });
}

}  // namespace vrlq::shell
