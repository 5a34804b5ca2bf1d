#pragma once
// JSON as the bridge speaks it: members keep the order they were written in, integers and
// floats stay apart, floats print in their shortest form.
#include <nlohmann/json.hpp>

#include <cstdint>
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

// Parses one JSON text; nullopt (and no exception) when it is not JSON or nests deeper than
// 512 levels.
std::optional<Json> parse_json(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace vrlq
