#pragma once
// JSON as the bridge speaks it: members keep the order they were written in, integers and
// floats stay apart, floats print in their shortest form.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrlq {

using Json = nlohmann::ordered_json;

// Shortest round-trip text of a float, always with a decimal point ("80.0", "1.2", "1e300" stays
// fixed: "1000…0.0"); "inf", "-inf" and "NaN" for the non-finite values.
std::string format_float(double v);
// The shortest decimal that reads back as the same 32-bit float ("1.2", "80", "1e+30"), in the C
// locale whatever the user's; the value must be finite.
std::string shortest_float_text(float f);

// Values nest at most this deep in what the program reads.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses one JSON text; nullopt (and no exception) when it is not JSON or nests deeper than
// kMaxJsonDepth levels. A lone surrogate escape (as JavaScript writes "\ud800") reads as U+FFFD.
std::optional<Json> parse_json(std::string_view text);
// The first key that one object of a text gives twice: the member names that lead from the top to
// that object ("[]" for an array element) and the key itself.
struct RepeatedKey {
    std::vector<std::string> path;
    std::string key;
};
// parse_json that also finds the first key given twice in one object (the parsed value keeps the
// last one). Readers of outside input refuse such a text rather than guess which value was meant.
std::optional<Json> parse_json(std::string_view text, std::optional<RepeatedKey>& repeated);
bool json_nests_too_deep(std::string_view text);

// The JSON text of a value on one line, as the program writes JSON everywhere: members in order,
// no spaces, text that is not UTF-8 written with U+FFFD in its place.
std::string json_text(const Json& value);
// A text as a JSON string literal, quotes included, by the same rules.
std::string json_quote(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// The length of `n` bytes as base64 text.
constexpr std::size_t base64_size(std::size_t n) { return 4 * ((n + 2) / 3); }
// Writes `bytes` as base64 text at `out`, which has room for base64_size(bytes.size()) + 1
// characters (a NUL follows the text): for a buffer that is reused, which costs no zero fill and,
// when large, no fresh pages each time.
void base64_encode_to(std::span<const std::uint8_t> bytes, char* out);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace vrlq
