#include "app/fonts.h"

#include <fontconfig/fontconfig.h>

#include <memory>
#include <set>

namespace vrlq {

std::vector<std::string> monospace_font_families() {
    // A configuration of our own, so the process-wide one WebKit uses is left alone.
    std::unique_ptr<FcConfig, void (*)(FcConfig*)> config(FcInitLoadConfigAndFonts(), FcConfigDestroy);
    if (!config) return {};
    std::unique_ptr<FcPattern, void (*)(FcPattern*)> mono(FcNameParse(reinterpret_cast<const FcChar8*>(":spacing=mono")),
                                                          FcPatternDestroy);
    std::unique_ptr<FcObjectSet, void (*)(FcObjectSet*)> family(FcObjectSetBuild(FC_FAMILY, nullptr), FcObjectSetDestroy);
    if (!mono || !family) return {};
    std::unique_ptr<FcFontSet, void (*)(FcFontSet*)> fonts(FcFontList(config.get(), mono.get(), family.get()),
                                                           FcFontSetDestroy);
    std::set<std::string> names;
    for (int i = 0; fonts && i < fonts->nfont; ++i) {
        FcChar8* name = nullptr;
        // The first name is the family's own; later ones are translations.
        if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &name) == FcResultMatch && name)
            names.insert(reinterpret_cast<const char*>(name));
    }
    return {names.begin(), names.end()};
}

}  // namespace vrlq
