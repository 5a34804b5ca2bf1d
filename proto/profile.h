#pragma once
// Settings layers and their resolution.
//
// A `Profile` is one layer (global, a group, a host or a local shell): every setting is either
// unset (inherited) or holds one value. A `ResolvedProfile` is the result of stacking layers on
// the built-in defaults: every setting has a value and remembers which layer supplied it.
#include "core/error.h"
#include "core/json.h"
#include "proto/setting_list.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrlq {

enum class SettingKind { Bool, Text, OptionalText, U32, U64, F32 };

// The kind names the settings page receives: "bool", "text", "optional_text", "u32", "u64", "f32".
std::string_view kind_name(SettingKind k);

// The value a layer holds for a setting of each kind (optional text is plain text at a layer).
template <SettingKind K> struct SettingTypes;
template <> struct SettingTypes<SettingKind::Bool> { using Layer = bool; using Resolved = bool; };
template <> struct SettingTypes<SettingKind::Text> { using Layer = std::string; using Resolved = std::string; };
template <> struct SettingTypes<SettingKind::OptionalText> {
    using Layer = std::string;
    using Resolved = std::optional<std::string>;
};
template <> struct SettingTypes<SettingKind::U32> { using Layer = std::uint32_t; using Resolved = std::uint32_t; };
template <> struct SettingTypes<SettingKind::U64> { using Layer = std::uint64_t; using Resolved = std::uint64_t; };
template <> struct SettingTypes<SettingKind::F32> { using Layer = float; using Resolved = float; };

// The built-in default of an optional text setting: no text.
inline constexpr std::nullopt_t kNoText = std::nullopt;

// Keys in schema order, and their kinds.
inline constexpr std::array kSettingKeys = {
#define VRLQ_X(key, ...) std::string_view(#key),
    VRLQ_SETTINGS(VRLQ_X)
#undef VRLQ_X
};
inline constexpr std::size_t kSettingCount = kSettingKeys.size();
inline constexpr std::array<SettingKind, kSettingCount> kSettingKinds = {
#define VRLQ_X(key, kind, ...) SettingKind::kind,
    VRLQ_SETTINGS(VRLQ_X)
#undef VRLQ_X
};

// Where each setting stands in the look a terminal tab applies itself, from 1; 0 for none.
inline constexpr std::array<std::size_t, kSettingCount> kSettingLookPlaces = {
#define VRLQ_X(key, kind, def, category, label, help, choices, look_place) std::size_t(look_place),
    VRLQ_SETTINGS(VRLQ_X)
#undef VRLQ_X
};
// The settings of the look, in its order.
inline constexpr std::size_t kLookCount = std::ranges::count_if(kSettingLookPlaces, [](std::size_t p) { return p > 0; });
inline constexpr std::array<std::string_view, kLookCount> kLookKeys = [] {
    std::array<std::string_view, kLookCount> keys{};
    for (std::size_t i = 0; i < kSettingCount; ++i)
        if (kSettingLookPlaces[i] > 0) keys.at(kSettingLookPlaces[i] - 1) = kSettingKeys[i];  // past the end: no constant
    return keys;
}();
static_assert(std::ranges::none_of(kLookKeys, &std::string_view::empty),
              "the look places run from 1 without a gap or a place taken twice");

// The position (0-based, schema order) of the key that equals `name` byte for byte.
constexpr std::optional<std::size_t> match_profile_key(std::string_view name) {
    for (std::size_t i = 0; i < kSettingCount; ++i)
        if (kSettingKeys[i] == name) return i;
    return std::nullopt;
}

// One settings layer. Every field is unset or one value; the empty layer is `Profile{}`.
struct Profile {
#define VRLQ_X(key, kind, ...) std::optional<SettingTypes<SettingKind::kind>::Layer> key;
    VRLQ_SETTINGS(VRLQ_X)
#undef VRLQ_X
    bool operator==(const Profile&) const = default;
};

// Calls f(index, field) for every field in schema order (Profile or ResolvedProfile).
template <class P, class F>
void for_each_setting(P& p, F&& f) {
    std::size_t i = 0;
#define VRLQ_X(key, ...) f(i++, p.key);
    VRLQ_SETTINGS(VRLQ_X)
#undef VRLQ_X
}

// Reads a stored layer: an object keyed by setting name (unknown names are skipped, a repeated
// setting is refused, null means unset) or an array of values in schema order. Throws Error
// with the reader's message; no partial layer results.
Profile parse_profile(std::string_view text);
inline constexpr const char* kLayerNotUtf8 = "the stored settings are not valid UTF-8";
// How many settings a stored layer sets, also when it cannot be read as a layer (written badly
// by another tool): then the setting names among the members of its JSON object, or 0.
std::size_t count_stored_settings(std::string_view text);
// Compact JSON of the set keys in schema order; "{}" for the empty layer.
std::string profile_to_json(const Profile& p);
// The set keys as a JSON object in ascending byte order of the names.
Json profile_to_json_map(const Profile& p);
// The reverse of profile_to_json_map; unknown names are dropped. Throws Error.
Profile profile_from_json_map(const Json& map);

// Names of the keys a layer sets, in ascending byte order.
std::vector<std::string> list_set_keys(const Profile& p);

// Why a single-key change was refused; what() is the sentence the page shows.
class SettingError : public Error {
public:
    enum class Kind { UnknownKey, NotPermitted, Rejected };
    SettingError(Kind k, std::string message) : Error(std::move(message)), kind(k) {}
    Kind kind;
};

// Sets (value) or clears (none) one key of a layer. Throws SettingError and leaves the layer
// untouched when the key is unknown, the text is not one of the key's permitted words, or the
// value is not of the key's kind (a number too large for a 32-bit float included).
void set_profile_key(Profile& layer, std::string_view key, const std::optional<Json>& value);

// ---- Resolution ------------------------------------------------------------------------------

enum class ProfileOrigin : std::uint8_t { Default, Global, Group, Host, Runtime };
std::string_view origin_name(ProfileOrigin o);  // "default", "global", "group", "host", "runtime"

// Every setting with a value, initialised to its built-in default, and where each value came from.
struct ResolvedProfile {
#define VRLQ_X(key, kind, def, ...) SettingTypes<SettingKind::kind>::Resolved key = def;
    VRLQ_SETTINGS(VRLQ_X)
#undef VRLQ_X
    std::array<ProfileOrigin, kSettingCount> origins{};  // all Default

    // The origin of a key by name; Default for a name that is not a setting.
    ProfileOrigin origin(std::string_view key) const;
};

// One layer of a resolution, lowest precedence first; the layer is only borrowed.
struct ProfileLayer {
    ProfileOrigin origin;
    const Profile& profile;
};

// Built-in defaults, then each layer's set keys in turn: the last layer setting a key decides its
// value and origin.
ResolvedProfile resolve_profile(std::span<const ProfileLayer> layers);

// The resolved value of one setting (schema position) as JSON: a float widened to double, null
// for an infinite float or an optional text without text.
Json resolved_value_json(const ResolvedProfile& r, std::size_t index);

// Every key and "origins" (key → origin name), members in ascending byte order of their names.
Json resolved_profile_to_json(const ResolvedProfile& r);

// ---- Schema table ----------------------------------------------------------------------------

// One row of the settings page's table.
struct SettingSpec {
    std::string_view key;
    std::string_view category;
    std::string_view label;
    std::string_view help;
    SettingKind kind;
    std::vector<std::string_view> choices;  // permitted words in offered order; empty = free input
    bool planned = false;                   // stored and inherited but not acted on yet
};

// The 95 rows in schema order.
const std::vector<SettingSpec>& setting_specs();

// The reply of the settings_schema command: {settings: [rows], defaults: resolved JSON of no layers}.
Json settings_schema_json();

}  // namespace vrlq
