#pragma once
// The monospace font families installed on this machine, as fontconfig lists them, for the
// page's font choice (the window and the bridge host hand them to the page at start).
#include <string>
#include <vector>

namespace vrlq {

// Each family once, sorted; empty when fontconfig cannot be read.
std::vector<std::string> monospace_font_families();

}  // namespace vrlq
