#include "app/fonts.h"

#include <fontconfig/fontconfig.h>

#include <memory>
#include <set>
#include <strings.h>

namespace vrlq {

namespace {

template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

struct Caseless {
    bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// Every family name of the fonts matching `pattern`: the family's own first, then its translations
// when `all_names` is set.
template <class Order = std::less<>>
std::set<std::string, Order> families(FcConfig* config, const char* pattern, bool all_names) {
    std::set<std::string, Order> names;
    Owned<FcPattern, FcPatternDestroy> match(FcNameParse(reinterpret_cast<const FcChar8*>(pattern)));
    Owned<FcObjectSet, FcObjectSetDestroy> family(FcObjectSetBuild(FC_FAMILY, nullptr));
    if (!match || !family) return names;
    Owned<FcFontSet, FcFontSetDestroy> fonts(FcFontList(config, match.get(), family.get()));
    for (int i = 0; fonts && i < fonts->nfont; ++i) {
        FcChar8* name = nullptr;
        for (int n = 0; (n == 0 || all_names) && FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &name) == FcResultMatch; ++n)
            names.insert(reinterpret_cast<const char*>(name));
    }
    return names;
}

// True when the configuration binds an installed family strongly to `name`: the engine takes such a
// stand-in for the family asked for, and passes over a weakly bound one (a generic default).
bool has_strong_stand_in(FcConfig* config, const std::string& name, const std::set<std::string, Caseless>& installed) {
    Owned<FcPattern, FcPatternDestroy> pattern(FcPatternCreate());
    if (!pattern || !FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str())))
        return false;
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcValue value;
    FcValueBinding binding;
    for (int i = 0; FcPatternGetWithBinding(pattern.get(), FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i)
        if (binding != FcValueBindingWeak && value.type == FcTypeString &&
            installed.contains(reinterpret_cast<const char*>(value.u.s)))
            return true;
    return false;
}

// The family of fontconfig's best match for the family `name`, as the engine resolves a family it
// is given (taken whole: fontconfig's name syntax would read "system-ui" as "system" at size "ui").
std::string best_match_family(FcConfig* config, const char* name) {
    Owned<FcPattern, FcPatternDestroy> pattern(FcPatternCreate());
    if (!pattern || !FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name))) return {};
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result;
    Owned<FcPattern, FcPatternDestroy> match(FcFontMatch(config, pattern.get(), &result));
    FcChar8* family = nullptr;
    if (!match || FcPatternGetString(match.get(), FC_FAMILY, 0, &family) != FcResultMatch) return {};
    return reinterpret_cast<const char*>(family);
}

}  // namespace

InstalledFonts installed_fonts(const std::vector<std::string>& asked) {
    InstalledFonts out;
    // A configuration of our own, so the process-wide one WebKit uses is left alone.
    Owned<FcConfig, FcConfigDestroy> config(FcInitLoadConfigAndFonts());
    if (!config) return out;
    auto mono = families(config.get(), ":spacing=mono", false);
    out.monospace.assign(mono.begin(), mono.end());
    if (asked.empty()) return out;
    auto installed = families<Caseless>(config.get(), ":", true);
    for (const auto& name : asked) {
        bool drawn = installed.contains(name) || has_strong_stand_in(config.get(), name, installed);
        (drawn ? out.found : out.missing).push_back(name);
    }
    out.system_ui = best_match_family(config.get(), "system-ui");
    return out;
}

}  // namespace vrlq
