// A settings layer as stored (JSON text, object or array form) and as the page sends it (an
// object of keys, or one key at a time).
#include "core/error.h"
#include "fuzz/fuzz.h"
#include "proto/profile.h"

using namespace vrlq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz_text(data, size);
    std::size_t counted = count_stored_settings(text);
    try {
        Profile p = parse_profile(text);
        VRLQ_FUZZ_CHECK(counted == list_set_keys(p).size());
        // A stored float past 32 bits reads as infinity and is written as null (unset), so the
        // text is compared after one round: from there on it is stable.
        Profile again = parse_profile(profile_to_json(p));
        VRLQ_FUZZ_CHECK(parse_profile(profile_to_json(again)) == again);
    } catch (const Error&) {
    }
    std::optional<Json> j = parse_json(text);
    if (!j) return 0;
    try {
        Profile p = profile_from_json_map(*j);
        Profile again = profile_from_json_map(profile_to_json_map(p));
        VRLQ_FUZZ_CHECK(profile_from_json_map(profile_to_json_map(again)) == again);
        VRLQ_FUZZ_CHECK(parse_profile(profile_to_json(again)) == again);
    } catch (const Error&) {
    }
    if (j->is_object()) {
        Profile layer;
        for (auto& [key, value] : j->items()) {
            Profile before = layer;
            try {
                set_profile_key(layer, key, value.is_null() ? std::nullopt : std::optional<Json>(value));
            } catch (const SettingError&) {
                VRLQ_FUZZ_CHECK(layer == before);  // a refused change leaves the layer as it was
            }
        }
        VRLQ_FUZZ_CHECK(parse_profile(profile_to_json(layer)) == layer);  // what the page sets is stored exactly
    }
    return 0;
}
