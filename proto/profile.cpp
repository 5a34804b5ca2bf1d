/*
 * Converts settings layers between JSON and Profile, and stacks layers into one resolved profile.
 * Settings are addressed by their schema position, which ties together the typed fields, the key
 * names, the kinds and the origins. Stored text enters through parse_profile and single edits
 * through set_profile_key; both end in the same read_value overloads, so they accept the same
 * kinds of value. resolve_profile then lays the layers over the defaults and records which layer
 * supplied each value. The tables held in static locals are built on first use and only read
 * afterwards.
 */
#include "proto/profile.h"

#include "core/text.h"

#include "core/json_read.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cmath>
#include <limits>

namespace vrlq {

namespace {

// ---- One value of a setting ------------------------------------------------------------------

// The nearest 32-bit float; magnitudes past the largest float round to infinity.
float to_f32(double d) {
    constexpr double kOverflow = 0x1.ffffffp127;  // halfway between the largest float and 2^128
    // Tested before the cast, since converting a double beyond float's range is undefined in C++.
    // 1e39 becomes infinity here, while 3.4028235e38 lies below the halfway point and rounds to
    // the largest float.
    if (d >= kOverflow) return std::numeric_limits<float>::infinity();
    if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// Reads a JSON value into a layer field by the field's kind; null leaves it unset.
// Throws ReadError naming the value and the expected kind.
void read_value(std::optional<bool>& f, const Json& v) {
    f = v.is_null() ? std::nullopt : std::optional(read_bool(v));
}
void read_value(std::optional<std::string>& f, const Json& v) {
    f = v.is_null() ? std::nullopt : std::optional(read_string(v));
}
void read_value(std::optional<std::uint32_t>& f, const Json& v) {
    f = v.is_null() ? std::nullopt : std::optional(read_u32(v));
}
void read_value(std::optional<std::uint64_t>& f, const Json& v) {
    f = v.is_null() ? std::nullopt : std::optional(read_u64(v));
}
void read_value(std::optional<float>& f, const Json& v) {
    if (v.is_null()) {
        f.reset();
        return;
    }
    // Integers pass this test, so 14 is read as 14.0. Anything else must be refused before
    // get<double>(), whose own exception is not the ReadError that the callers catch.
    if (!v.is_number()) throw_invalid_type(v, "f32");
    f = to_f32(v.get<double>());
}

// The fields differ in type, so a run-time index cannot select one directly: the walk visits them
// all and overload resolution picks the read_value for the one that matches.
void read_at(Profile& p, std::size_t index, const Json& v) {
    for_each_setting(p, [&](std::size_t i, auto& field) {
        if (i == index) read_value(field, v);
    });
}

// The name a kind is expected as, in messages about values of the wrong shape.
std::string_view expected_name(SettingKind k) {
    switch (k) {
        case SettingKind::Bool: return "a boolean";
        case SettingKind::Text:
        case SettingKind::OptionalText: return "a string";
        case SettingKind::U32: return "u32";
        case SettingKind::U64: return "u64";
        case SettingKind::F32: return "f32";
    }
    return "a value";
}

// A float as the page reads it: the double nearest its shortest decimal (1.35, not the widened
// 1.350000023841858), so that a value reads back as it was typed; null when not finite.
Json float_json(float f) {
    if (!std::isfinite(f)) return Json();
    std::string text = shortest_float_text(f);
    double shortest = 0;
    std::from_chars(text.data(), text.data() + text.size(), shortest);  // the C locale's reading
    return shortest;
}

Json value_json(bool v) { return v; }
Json value_json(const std::string& v) { return v; }
// Needed for resolved profiles, where an optional text may still hold nothing and is written as
// null. Layers test their fields first and pass on the value inside, which is why value_text has
// no such overload.
Json value_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json value_json(std::uint32_t v) { return v; }
Json value_json(std::uint64_t v) { return v; }
Json value_json(float v) { return float_json(v); }

// Shortest text that reads back as the same float, with ".0" on whole numbers; null when not finite.
std::string float_text(float f) {
    if (!std::isfinite(f)) return "null";
    std::string s = shortest_float_text(f);
    // Only plain digits get the suffix, so 14 becomes 14.0; text with a point or an exponent
    // already reads as a float.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string value_text(bool v) { return v ? "true" : "false"; }
std::string value_text(const std::string& v) { return json_quote(v); }
std::string value_text(std::uint32_t v) { return std::to_string(v); }
std::string value_text(std::uint64_t v) { return std::to_string(v); }
std::string value_text(float v) { return float_text(v); }

// Schema positions ordered by the byte order of their key names.
const std::array<std::size_t, kSettingCount>& keys_by_name() {
    static const auto order = [] {
        std::array<std::size_t, kSettingCount> o{};
        for (std::size_t i = 0; i < kSettingCount; ++i) o[i] = i;
        std::sort(o.begin(), o.end(), [](std::size_t a, std::size_t b) { return kSettingKeys[a] < kSettingKeys[b]; });
        return o;
    }();
    return order;
}

// ---- The strict layer reader -----------------------------------------------------------------

// Reads a layer straight from the text, so that a repeated key is seen (a DOM keeps only the
// last) and the first fault in text order is the one reported.
class LayerReader {
public:
    using json_t = Json;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Filled value by value while the text is read, so after a failed parse it may hold the
    // settings that came before the fault. Use it only when sax_parse returned true.
    Profile layer;
    std::string error;

    // The parser's callbacks: returning false from one stops the parse. Scalars of every type go
    // through scalar() and containers through open() and close(), which decide by depth whether
    // the value belongs to a setting.
    bool null() { return scalar(Json()); }
    bool boolean(bool v) { return scalar(Json(v)); }
    bool number_integer(number_integer_t v) { return scalar(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return scalar(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return scalar(Json(v)); }
    bool string(string_t& v) { return scalar(Json(v)); }
    // Part of the interface the parser requires; JSON text has no binary values.
    bool binary(binary_t&) { return scalar(Json()); }

    bool start_object(std::size_t) { return open(Json::object(), Mode::Object); }
    bool start_array(std::size_t) { return open(Json::array(), Mode::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        if (depth_ > 1) return true;  // inside a skipped value
        // An unknown name clears current_, so the value that follows is skipped and the name may
        // repeat without an error. Repeats are tracked by setting position, not by spelling.
        current_ = match_profile_key(name);
        if (current_) {
            if (seen_.test(*current_)) return fail("duplicate field `" + name + "`");
            seen_.set(*current_);
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 1, column 5: …" without the tag.
        std::string text = e.what();
        if (auto tag_end = text.find("] "); text.starts_with("[json.exception.") && tag_end != std::string::npos)
            text.erase(0, tag_end + 2);
        return fail(text);
    }

private:
    enum class Mode { None, Object, Array };

    // The setting that the value at depth 1 belongs to, if any.
    std::optional<std::size_t> slot() const {
        // In an array the position is the setting, and begin_member() has to run first: the first
        // element makes array_len_ 1 and so gets slot 0. Without that call the subtraction would
        // wrap around. Elements past kSettingCount get no slot but are still counted for the
        // length message.
        if (mode_ == Mode::Object) return current_;
        if (array_len_ <= kSettingCount) return array_len_ - 1;
        return std::nullopt;
    }
    // A value starts at depth 1: count array elements.
    void begin_member() {
        if (mode_ == Mode::Array) ++array_len_;
    }

    bool scalar(const Json& v) {
        // A scalar at depth 0 is the whole document, as in the text 5, and is refused because a
        // layer must be an object or an array.
        if (depth_ == 0) return top_level_type(v);
        if (depth_ > 1) return true;
        begin_member();
        if (auto i = slot()) return read(*i, v);
        return true;
    }
    bool open(const Json& shape, Mode mode) {
        if (depth_ == 0) {
            mode_ = mode;
            depth_ = 1;
            return true;
        }
        if (depth_ == 1) {
            begin_member();
            // Reading an empty object or array into a setting always fails and stops the parse, so
            // only containers without a slot go deeper. For an unknown key holding [{"a":1}],
            // depth_ runs 1, 2, 3, 2, 1, and neither the inner key nor its value touches the
            // layer.
            if (auto i = slot()) return read(*i, shape);  // no setting takes an object or array
        }
        ++depth_;
        return true;
    }
    bool close() {
        // Checked at the closing bracket, when the full length is known. A shorter array is
        // accepted and leaves the remaining settings unset.
        if (--depth_ == 0 && mode_ == Mode::Array && array_len_ > kSettingCount)
            return fail("invalid length " + std::to_string(array_len_) + ", expected fewer elements in array");
        return true;
    }
    bool top_level_type(const Json& v) {
        // Thrown and caught on the spot to reuse the wording that throw_invalid_type gives to
        // other faults.
        try {
            throw_invalid_type(v, "struct Profile");
        } catch (const ReadError& e) {
            return fail(e.what());
        }
    }
    bool read(std::size_t index, const Json& v) {
        try {
            // Refused here, where the index is known, so that the message names the kind this
            // setting expects.
            if (v.is_structured()) throw_invalid_type(v, expected_name(kSettingKinds[index]));
            read_at(layer, index, v);
            return true;
        } catch (const ReadError& e) {
            return fail(e.what());
        }
    }
    bool fail(std::string message) {
        // The first message is kept, so a later failure cannot replace it.
        if (error.empty()) error = std::move(message);
        return false;
    }

    Mode mode_ = Mode::None;
    // 0 outside the top-level value, 1 among its members, 2 or more inside a value being skipped.
    int depth_ = 0;
    std::optional<std::size_t> current_;
    std::size_t array_len_ = 0;
    std::bitset<kSettingCount> seen_;
};

}  // namespace

// These names go out as "kind" in the schema JSON, so changing one changes what its readers see.
std::string_view kind_name(SettingKind k) {
    switch (k) {
        case SettingKind::Bool: return "bool";
        case SettingKind::Text: return "text";
        case SettingKind::OptionalText: return "optional_text";
        case SettingKind::U32: return "u32";
        case SettingKind::U64: return "u64";
        case SettingKind::F32: return "f32";
    }
    return "text";
}

Profile parse_profile(std::string_view text) {
    // Checked first: the JSON reader's own complaint would quote the broken bytes.
    if (!is_valid_utf8(text)) throw Error(kLayerNotUtf8);
    LayerReader reader;
    // Strict parsing also refuses text after the closing bracket. On failure the partly filled
    // layer is dropped with the reader, and the caller gets an Error with the first message.
    if (!Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true))
        throw Error(reader.error.empty() ? "invalid settings layer" : reader.error);
    return std::move(reader.layer);
}

std::size_t count_stored_settings(std::string_view text) {
    try {
        return list_set_keys(parse_profile(text)).size();
    } catch (const Error&) {
    }
    // A layer the strict reader refuses, say for one value of the wrong type, is still counted by
    // its recognised keys that are not null. Text that is not JSON gives a discarded value, and
    // that or a top-level array counts as 0.
    Json loose = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!loose.is_object()) return 0;
    std::size_t named = 0;
    for (const auto& [key, value] : loose.items())
        if (match_profile_key(key) && !value.is_null()) ++named;
    return named;
}

// Writes the set fields in schema order, not by name; a layer with nothing set gives {}. A float
// that is not finite is written as null, which reads back as unset.
std::string profile_to_json(const Profile& p) {
    std::string out = "{";
    for_each_setting(p, [&](std::size_t i, const auto& field) {
        if (!field) return;
        // The opening brace is one character, so a longer text means a member has already been
        // written.
        if (out.size() > 1) out += ',';
        out += '"';
        out += kSettingKeys[i];  // plain lower-case ASCII, nothing to escape
        out += "\":";
        out += value_text(*field);
    });
    out += '}';
    return out;
}

Json profile_to_json_map(const Profile& p) {
    std::array<Json, kSettingCount> values;
    // Kept apart from the values because a set field can itself convert to null, as a float that
    // is not finite does; its key must still appear in the map.
    std::bitset<kSettingCount> set;
    for_each_setting(p, [&](std::size_t i, const auto& field) {
        if (!field) return;
        set.set(i);
        values[i] = value_json(*field);
    });
    Json map = Json::object();
    for (std::size_t i : keys_by_name())
        if (set.test(i)) map[std::string(kSettingKeys[i])] = std::move(values[i]);
    return map;
}

Profile profile_from_json_map(const Json& map) {
    Profile p;
    try {
        if (!map.is_object()) throw_invalid_type(map, "a map");
        // Walks the known settings rather than the map, so unknown keys are ignored and, with
        // several bad values, the one whose key sorts first is reported.
        for (std::size_t i : keys_by_name()) {
            auto it = map.find(kSettingKeys[i]);
            if (it == map.end()) continue;
            if (it->is_structured()) throw_invalid_type(*it, expected_name(kSettingKinds[i]));
            read_at(p, i, *it);
        }
    } catch (const ReadError& e) {
        throw Error(e.what());
    }
    return p;
}

std::vector<std::string> list_set_keys(const Profile& p) {
    std::bitset<kSettingCount> set;
    for_each_setting(p, [&](std::size_t i, const auto& field) { set[i] = field.has_value(); });
    std::vector<std::string> out;
    for (std::size_t i : keys_by_name())
        if (set.test(i)) out.emplace_back(kSettingKeys[i]);
    return out;
}

// Edits a JSON copy of the layer and reads it back, so the new value passes the same type checks
// as a stored one. Null or no value removes the key. Throws SettingError for an unknown key, a
// value outside the setting's choices, or one its type refuses.
void set_profile_key(Profile& layer, std::string_view key, const std::optional<Json>& value) {
    auto index = match_profile_key(key);
    if (!index) throw SettingError(SettingError::Kind::UnknownKey, "no setting called `" + std::string(key) + "`");
    Json map = profile_to_json_map(layer);
    if (!value || value->is_null()) {
        map.erase(std::string(key));
    } else {
        const auto& choices = setting_specs()[*index].choices;
        // An empty list means the setting is not limited to fixed words, and its type alone
        // decides.
        if (!choices.empty()) {
            std::string offered = value->is_string() ? value->get<std::string>() : std::string();
            if (std::find(choices.begin(), choices.end(), offered) == choices.end())
                throw SettingError(SettingError::Kind::NotPermitted,
                                   "`" + offered + "` is not a permitted value for `" + std::string(key) + "`");
        }
        map[std::string(key)] = *value;
    }
    auto rejected = [&](const std::string& why) {
        return SettingError(SettingError::Kind::Rejected,
                            "`" + std::string(key) + "` does not accept that value: " + why);
    };
    Profile changed;
    try {
        changed = profile_from_json_map(map);
    } catch (const Error& e) {
        throw rejected(e.what());
    }
    // A float too large for 32 bits would be stored as infinity, written as null and so silently
    // unset on the next read: refuse it instead.
    if (value && value->is_number() && kSettingKinds[*index] == SettingKind::F32 &&
        std::isinf(to_f32(value->get<double>()))) {
        try {
            throw_invalid_value(*value, "f32");
        } catch (const ReadError& e) {
            throw rejected(e.what());
        }
    }
    // Reached only after every check has passed, so a throw leaves the caller's layer as it was.
    layer = std::move(changed);
}

// ---- Resolution ------------------------------------------------------------------------------

std::string_view origin_name(ProfileOrigin o) {
    switch (o) {
        case ProfileOrigin::Default: return "default";
        case ProfileOrigin::Global: return "global";
        case ProfileOrigin::Group: return "group";
        case ProfileOrigin::Host: return "host";
        case ProfileOrigin::Runtime: return "runtime";
    }
    return "default";
}

ProfileOrigin ResolvedProfile::origin(std::string_view key) const {
    auto i = match_profile_key(key);
    // An unknown key answers Default, just like a setting that no layer has set.
    return i ? origins[*i] : ProfileOrigin::Default;
}

// Later layers win, so the caller must pass them from the most general to the most specific;
// layer.origin is recorded but never compared. If a Global layer sets a value to 12 and a Host
// layer after it sets 14, the result is 14 with origin Host. An unset field keeps what came
// before, so a layer cannot take an inherited optional text back to no value.
ResolvedProfile resolve_profile(std::span<const ProfileLayer> layers) {
    ResolvedProfile r;
    for (const ProfileLayer& layer : layers) {
        // Counts settings as the macro expands, in step with the positions used by origins. The
        // increment stands outside the if, because skipping it for an unset field would credit
        // later origins to the wrong settings.
        std::size_t i = 0;
#define VRLQ_X(key, ...)                          \
    if (layer.profile.key) {                      \
        r.key = *layer.profile.key;               \
        r.origins[i] = layer.origin;              \
    }                                             \
    ++i;
        VRLQ_SETTINGS(VRLQ_X)
#undef VRLQ_X
    }
    return r;
}

// Gives null when no setting has this index, and also for an optional text without a value.
Json resolved_value_json(const ResolvedProfile& r, std::size_t index) {
    Json out;
    for_each_setting(r, [&](std::size_t i, const auto& field) {
        if (i == index) out = value_json(field);
    });
    return out;
}

Json resolved_profile_to_json(const ResolvedProfile& r) {
    std::array<Json, kSettingCount> values;
    for_each_setting(r, [&](std::size_t i, const auto& field) { values[i] = value_json(field); });
    Json origins = Json::object();
    for (std::size_t i : keys_by_name()) origins[std::string(kSettingKeys[i])] = origin_name(r.origins[i]);

    Json out = Json::object();
    bool origins_written = false;
    for (std::size_t i : keys_by_name()) {
        // Puts "origins" among the settings where byte order places it: just before the first key
        // that sorts after it, or at the end, below the loop, when there is none.
        if (!origins_written && kSettingKeys[i] > "origins") {
            out["origins"] = std::move(origins);
            origins_written = true;
        }
        out[std::string(kSettingKeys[i])] = std::move(values[i]);
    }
    if (!origins_written) out["origins"] = std::move(origins);
    return out;
}

// ---- Schema table ----------------------------------------------------------------------------

const std::vector<SettingSpec>& setting_specs() {
// Each row's choices come as a parenthesised list, so writing VRLQ_WORDS in front of it forms a
// macro call that builds the vector; empty parentheses give an empty one. Rows keep the order of
// VRLQ_SETTINGS, which lets set_profile_key index them by schema position.
#define VRLQ_WORDS(...) std::vector<std::string_view>{__VA_ARGS__}
#define VRLQ_X(key, kind, def, category, label, help, choices, look_place) \
    SettingSpec{#key, category, label, help, SettingKind::kind, VRLQ_WORDS choices},
    static const std::vector<SettingSpec> specs = {VRLQ_SETTINGS(VRLQ_X)};
#undef VRLQ_X
#undef VRLQ_WORDS
    return specs;
}

Json settings_schema_json() {
    Json rows = Json::array();
    for (const SettingSpec& s : setting_specs()) {
        // Built as an explicit array so that a setting without choices is written as [].
        Json choices = Json::array();
        for (auto c : s.choices) choices.push_back(c);
        rows.push_back(Json{{"key", s.key},
                            {"category", s.category},
                            {"label", s.label},
                            {"help", s.help},
                            {"kind", kind_name(s.kind)},
                            {"choices", std::move(choices)},
                            {"planned", s.planned}});
    }
    Json out = Json::object();
    out["settings"] = std::move(rows);
    // Resolving no layers leaves the built-in defaults, in the same shape as any resolved profile,
    // "origins" included.
    out["defaults"] = resolved_profile_to_json(resolve_profile({}));
    return out;
}

}  // namespace vrlq
