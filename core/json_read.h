#pragma once
// Reading typed values out of JSON with messages in one fixed style, e.g.
//   invalid type: floating point `80.0`, expected u16
//   invalid value: integer `70000`, expected u16
//   missing field `label`
// A JSON library's own exception text never reaches the page.
#include "core/json.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vrlq {

// Why a value could not be read (the description only; callers add context).
class ReadError : public std::runtime_error {
public:
    explicit ReadError(std::string d) : std::runtime_error(std::move(d)) {}
};

// "floating point `80.0`", "integer `5`", "string \"x\"", "boolean `true`", "null", "map", "sequence".
std::string describe_unexpected(const Json& v);
[[noreturn]] void throw_invalid_type(const Json& v, std::string_view expected);
[[noreturn]] void throw_invalid_value(const Json& v, std::string_view expected);

std::string read_string(const Json& v);            // expected "a string"
// A string that names a file: one holding NUL is refused, since the system would cut the path there
// and reach another file.
std::string read_path(const Json& v);
std::int64_t read_i64(const Json& v);              // expected "i64"
std::uint64_t read_u64(const Json& v);             // expected "u64"
std::uint32_t read_u32(const Json& v);             // expected "u32"
std::uint16_t read_u16(const Json& v);             // expected "u16"
bool read_bool(const Json& v);                     // expected "a boolean"
double read_f64(const Json& v);                    // expected "f64"; integers are accepted
std::map<std::string, std::string> read_string_map(const Json& v);  // expected "a map"

// A record read either from an object keyed by field name or from an array of its fields in
// declaration order. Unknown object keys are ignored.
class RecordReader {
public:
    // `type_name` is used in messages: "expected struct HostDraft".
    RecordReader(const Json& v, std::string_view type_name, std::initializer_list<std::string_view> fields);

    // The value of a declared field; nullptr when absent (or past the end of the array form).
    const Json* get(std::string_view field) const;

    // A required field: "missing field `x`" when absent. Null counts as present.
    template <class F>
    auto required(std::string_view field, F read) const -> decltype(read(std::declval<const Json&>())) {
        const Json* v = get(field);
        if (!v) throw ReadError("missing field `" + std::string(field) + "`");
        return read(*v);
    }
    // An optional field: none when absent or null.
    template <class F>
    auto optional(std::string_view field, F read) const -> std::optional<decltype(read(std::declval<const Json&>()))> {
        const Json* v = get(field);
        if (!v || v->is_null()) return std::nullopt;
        return read(*v);
    }
    // A field with a default when absent or null.
    template <class F, class D>
    auto or_default(std::string_view field, F read, D fallback) const -> decltype(read(std::declval<const Json&>())) {
        const Json* v = get(field);
        if (!v || v->is_null()) return fallback;
        return read(*v);
    }

private:
    const Json& v_;
    std::vector<std::string_view> fields_;
};

}  // namespace vrlq
