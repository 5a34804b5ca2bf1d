/*
 * Turns parsed JSON values into C++ types, or throws a ReadError that names what was found and
 * what was wanted. The read_ functions each take one value: a wrong kind ends in
 * throw_invalid_type, a right kind out of range in throw_invalid_value, and both word the found
 * value through describe_unexpected. RecordReader sits above them: it finds a record's field by
 * name or by position and hands back a pointer, which its templates pass to one of the read_
 * functions.
 */
#include "core/json_read.h"

#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace vrlq {

namespace {

// A float as an error names it: as the wire writes it ("80.0"), or in its shortest scientific form
// where that is long ("1e+300", not three hundred digits).
std::string short_float_text(double d) {
    std::string text = format_float(d);
    // 80.0 prints as four characters and stays as it is; 1e300 prints as 301 digits plus ".0" and
    // goes on to the scientific form.
    if (text.size() <= 24) return text;
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    return ec == std::errc() ? std::string(buf, end) : text;
}

}  // namespace

std::string describe_unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + short_float_text(v.get<double>()) + "`";
        // The excerpt is taken before quoting, so the closing quote and the escapes are not cut
        // off.
        case Json::value_t::string: return "string " + json_quote(value_excerpt(v.get_ref<const std::string&>()));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

void throw_invalid_type(const Json& v, std::string_view expected) {
    throw ReadError("invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected));
}

void throw_invalid_value(const Json& v, std::string_view expected) {
    throw ReadError("invalid value: " + describe_unexpected(v) + ", expected " + std::string(expected));
}

std::string read_string(const Json& v) {
    if (!v.is_string()) throw_invalid_type(v, "a string");
    return v.get<std::string>();
}

std::string read_path(const Json& v) {
    std::string path = read_string(v);
    if (path.find('\0') != std::string::npos) throw ReadError("a path cannot hold a NUL character");
    return path;
}

std::int64_t read_i64(const Json& v) {
    // The library counts unsigned numbers as integers too, hence the second test. Its parser
    // stores 5 as unsigned and -5 as signed, so a plain positive number takes the branch below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw_invalid_value(v, "i64");
        return static_cast<std::int64_t>(u);
    }
    throw_invalid_type(v, "i64");
}

namespace {
// `max` must be the largest value of the type the caller casts to, or that cast would drop bits. A
// negative integer is a wrong value, while 80.0 is a wrong type even though it is whole.
std::uint64_t read_unsigned_up_to(const Json& v, std::uint64_t max, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > max) throw_invalid_value(v, name);
        return u;
    }
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() == 0) return 0;  // "-0" is read as a signed zero
        throw_invalid_value(v, name);              // negative
    }
    throw_invalid_type(v, name);
}
}  // namespace

std::uint64_t read_u64(const Json& v) { return read_unsigned_up_to(v, std::numeric_limits<std::uint64_t>::max(), "u64"); }
std::uint32_t read_u32(const Json& v) {
    return static_cast<std::uint32_t>(read_unsigned_up_to(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
}
std::uint16_t read_u16(const Json& v) {
    return static_cast<std::uint16_t>(read_unsigned_up_to(v, std::numeric_limits<std::uint16_t>::max(), "u16"));
}

bool read_bool(const Json& v) {
    if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
    return v.get<bool>();
}

double read_f64(const Json& v) {
    if (!v.is_number()) throw_invalid_type(v, "f64");
    return v.get<double>();
}

std::map<std::string, std::string> read_string_map(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
    std::map<std::string, std::string> out;
    for (const auto& [k, val] : v.items()) out[k] = read_string(val);
    return out;
}

// Keeps a reference to `v` and views of the field names, so both must outlive the reader. An array
// shorter than the field list is accepted.
RecordReader::RecordReader(const Json& v, std::string_view type_name, std::initializer_list<std::string_view> fields)
    : v_(v), fields_(fields) {
    std::string expected = "struct " + std::string(type_name);
    if (v.is_array()) {
        if (v.size() > fields_.size())
            throw ReadError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    } else if (!v.is_object()) {
        throw_invalid_type(v, expected);
    }
}

const Json* RecordReader::get(std::string_view field) const {
    if (v_.is_object()) {
        auto it = v_.find(field);
        return it == v_.end() ? nullptr : &*it;
    }
    // A field's place in the list is its array index: with fields a, b, c and a two-element array,
    // c has index 2 and is absent.
    auto pos = std::find(fields_.begin(), fields_.end(), field);
    if (pos == fields_.end()) return nullptr;
    auto i = static_cast<std::size_t>(pos - fields_.begin());
    return i < v_.size() ? &v_[i] : nullptr;
}

}  // namespace vrlq
