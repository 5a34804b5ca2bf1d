#pragma once
// What fontconfig says about the fonts installed on this machine, for the page (the window and the
// bridge host hand it over at start): the monospace families, for the font choice, and which of
// the families the page's font lists name this machine has, so that the page names only those and
// the engine does not look up, for every style of text, families it cannot find.
#include <string>
#include <vector>

namespace vrlq {

struct InstalledFonts {
    std::vector<std::string> monospace;  // each family once, sorted
    // Those of the asked names the engine would draw with: a family installed under that name, or
    // one the configuration puts in its place as a metric-compatible stand-in ("Courier New" for
    // Liberation Mono); in the order asked.
    std::vector<std::string> found;
    // The other asked names, in the order asked.
    std::vector<std::string> missing;
    // The family the engine draws `system-ui` with here (fontconfig's best match for that name),
    // when names were asked; empty when fontconfig has none.
    std::string system_ui;
};

// Empty lists when fontconfig cannot be read.
InstalledFonts installed_fonts(const std::vector<std::string>& asked = {});

inline std::vector<std::string> monospace_font_families() { return installed_fonts().monospace; }

}  // namespace vrlq
