#include "core/json.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <unordered_set>

namespace vrlq {

std::string format_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, ec == std::errc() ? end : buf);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string shortest_float_text(float f) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, ec == std::errc() ? end : buf);
}

namespace {

bool is_hex4(std::string_view s) {
    return s.size() >= 4 && std::all_of(s.begin(), s.begin() + 4, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The value of the \uXXXX escape at `at` (which points at the backslash), or -1.
int escape_at(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u' || !is_hex4(text.substr(at + 2))) return -1;
    return std::stoi(std::string(text.substr(at + 2, 4)), nullptr, 16);
}

// JavaScript strings may hold a surrogate without its partner, which JSON.stringify writes as a
// lone escape; the JSON reader refuses those. Each becomes U+FFFD, as a UTF-8 decoder would read it.
std::string repair_lone_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());  // a repair keeps the length: one buffer, no copies left by growing
    std::size_t copied = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
        } else if (c == '\\') {
            int unit = escape_at(text, i);
            if (unit < 0xD800 || unit > 0xDFFF) {
                ++i;  // skip the escaped character
                continue;
            }
            int next = escape_at(text, i + 6);
            if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                i += 11;  // a proper pair
                continue;
            }
            out.append(text.substr(copied, i - copied)).append("\\ufffd");
            copied = i + 6;
            i += 5;
        }
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

// Parses the text with lone surrogates repaired; discarded when it is no JSON. The text may be a
// call that carries a secret: the repaired copy is wiped, not left behind in memory.
Json parse_repaired(std::string_view text, const Json::parser_callback_t& watch) {
    std::string readable = repair_lone_surrogates(text);
    Json v = Json::parse(readable, watch, /*allow_exceptions=*/false);
    OPENSSL_cleanse(readable.data(), readable.size());
    return v;
}

}  // namespace

// Far deeper than any call or stored value goes. Copying and printing a value recurse once per
// level, so a deeper text would end the process by running out of stack: it is refused instead.
bool json_nests_too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::optional<Json> parse_json(std::string_view text) {
    if (json_nests_too_deep(text)) return std::nullopt;
    Json v = parse_repaired(text, nullptr);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::optional<Json> parse_json(std::string_view text, std::optional<RepeatedKey>& repeated) {
    if (json_nests_too_deep(text)) return std::nullopt;
    struct Level {
        bool is_object;
        std::unordered_set<std::string> keys;  // of an object so far
        std::string last;                      // the latest of them: the member now being read
    };
    std::vector<Level> open;
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        using E = Json::parse_event_t;
        if (event == E::object_start || event == E::array_start) {
            open.push_back({event == E::object_start, {}, {}});
        } else if (event == E::object_end || event == E::array_end) {
            open.pop_back();
        } else if (event == E::key && !repeated) {
            Level& here = open.back();
            here.last = parsed.get<std::string>();
            if (!here.keys.insert(here.last).second) {
                repeated.emplace();
                for (std::size_t i = 0; i + 1 < open.size(); ++i)
                    repeated->path.push_back(open[i].is_object ? open[i].last : "[]");
                repeated->key = here.last;
            }
        }
        return true;
    };
    Json v = parse_repaired(text, watch);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string json_quote(std::string_view text) { return json_text(Json(std::string(text))); }

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out(base64_size(bytes.size()), '\0');
    base64_encode_to(bytes, out.data());  // its NUL goes where the string keeps its own
    return out;
}

void base64_encode_to(std::span<const std::uint8_t> bytes, char* out) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), bytes.data(), static_cast<int>(bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock keeps the padding bytes as zeros; drop them.
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

}  // namespace vrlq
