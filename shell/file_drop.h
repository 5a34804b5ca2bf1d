#pragma once
// Files dragged onto the window from the desktop, reported to the page as "vrlq:drag-drop" events
// ({type: "enter"|"over"|"drop"|"leave", paths, position}). Drags that start inside the page stay
// with the web view.
#include "core/json.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace vrlq::shell {

// Full local paths of a "text/uri-list" text; comments and entries that are not local files are
// left out.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// Watches the web view for file drags from outside; `emit` receives each event's payload.
void watch_file_drops(WebKitWebView* view, std::function<void(Json)> emit);

}  // namespace vrlq::shell
