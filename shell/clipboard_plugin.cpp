/*
 * Answers the read_text command from GTK's clipboard without blocking: the handler checks the
 * command and its argument, then hands the call to a request whose callback sends the reply.
 */
#include "shell/clipboard_plugin.h"

#include <gtk/gtk.h>

namespace vrlq::shell {

void add_clipboard_plugin(Router& router) {
    router.add_plugin("clipboard", [](std::string_view command, Call call) {
        if (command != "read_text") {
            call.respond(Reply::failure("clipboard command " + std::string(command) + " not found"));
            return;
        }
        // Missing arguments or a missing `primary` mean false, the ordinary clipboard.
        const Json& primary = call.args.is_object() ? call.args.value("primary", Json(false)) : Json(false);
        if (!primary.is_boolean()) {
            call.respond(Reply::failure("invalid args `primary` for command `read_text`: expected a boolean"));
            return;
        }
        // The owner of the selection (another program) answers later; the main loop runs meanwhile.
        GtkClipboard* board = gtk_clipboard_get(primary.get<bool>() ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
        // The reply may come after this handler has returned, so the call moves to the heap and
        // the callback frees it.
        gtk_clipboard_request_text(
            board,
            [](GtkClipboard*, const gchar* text, gpointer data) {
                auto* pending = static_cast<Call*>(data);
                pending->respond(Reply::success(text ? Json(text) : Json(nullptr)));
                delete pending;
            },
            new Call(std::move(call)));
    });
}

}  // namespace vrlq::shell
