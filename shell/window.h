#pragma once
// The program's window: GTK 3 + WebKitGTK showing the page from the vrlq:// scheme, and the
// command bridge between that page and the back end.
#include "shell/asset_table.h"
#include "app/bridge/dispatcher.h"

#include <functional>
#include <string_view>

namespace vrlq::shell {

// Answers a request path of our origin, or throws vrlq::Error("asset not found: …").
using AssetSource = std::function<assets::Response(std::string_view request_path)>;

struct Options {
    AssetSource assets;
    CommandTable commands;
    bool show_page_console = false;  // the page's console messages on the terminal (for test pages)
};

// Starts the back end, opens the main window and runs until it closes; never returns. Ends the
// process with status 0 when the window is closed, or with the status of an exit request.
// Without a display it prints "Vorlantique failed to start: …" and ends with a failure status.
[[noreturn]] void run(Options options);

}  // namespace vrlq::shell
