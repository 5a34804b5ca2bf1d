// The placeholder reader of snippet bodies and the variable-name rule. Placeholders are in order,
// each a "{name}" of the text; filling every one and filling none keep the rest of the text.
#include "core/json.h"
#include "core/text.h"
#include "fuzz/fuzz.h"
#include "store/snippets.h"

using namespace vrlq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz_text(data, size);
    std::vector<store::Placeholder> found = store::find_placeholders(text);
    std::size_t after_last = 0;
    std::map<std::string, std::string> values;
    for (const store::Placeholder& p : found) {
        VRLQ_FUZZ_CHECK(p.start >= after_last && p.end <= text.size() && p.end - p.start == p.name.size() + 2);
        VRLQ_FUZZ_CHECK(text.substr(p.start, p.end - p.start) == "{" + p.name + "}");
        VRLQ_FUZZ_CHECK(store::normalize_variable_name(p.name) == p.name);
        after_last = p.end;
        values[p.name] = "";
    }
    VRLQ_FUZZ_CHECK(store::fill_placeholders(text, {}) == text);
    std::string emptied = store::fill_placeholders(text, values);
    std::size_t names_bytes = 0;
    for (const store::Placeholder& p : found) names_bytes += p.end - p.start;
    VRLQ_FUZZ_CHECK(emptied.size() == text.size() - names_bytes);

    try {
        std::string name = store::normalize_variable_name(text);
        VRLQ_FUZZ_CHECK(store::normalize_variable_name("{" + name + "}") == name);
        VRLQ_FUZZ_CHECK(store::placeholder_names("{" + name + "}") == std::vector<std::string>{name});
    } catch (const Error& e) {
        VRLQ_FUZZ_CHECK(is_valid_utf8(json_text(Json(e.what()))));
    }
    return 0;
}
