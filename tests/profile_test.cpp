// Settings layers as they are stored: strict reading, exact writing, the object form, and the
// resolution of layers over the built-in defaults.
#include "proto/profile.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vrlq;

namespace {

std::string round_trip(std::string_view text) { return profile_to_json(parse_profile(text)); }

std::string read_error(std::string_view text) {
    try {
        parse_profile(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "(read)";
}

std::string nulls(int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += i ? ",null" : "null";
    return s + "]";
}

}  // namespace

TEST(ProfileText, ReadsAndWritesBackExactly) {
    struct {
        std::string in, out;
    } cases[] = {
        {"{}", "{}"},
        {" \n{ \"theme\" : null }\t", "{}"},
        // Schema order on writing, whatever the order read; words outside a key's list are kept.
        {R"({"theme":"Solar","auth_method":"smoke-signals"})", R"({"auth_method":"smoke-signals","theme":"Solar"})"},
        // Names that are not settings are skipped whatever their values, and may repeat.
        {R"({"Theme":1,"Theme":{"a":[1,{"b":[]}]},"x":[[]],"ligatures":false})", R"({"ligatures":false})"},
        {R"({"term_type":""})", R"({"term_type":""})"},
        {R"({"scrollback_lines":10000,"keepalive_secs":18446744073709551615})",
         R"({"scrollback_lines":10000,"keepalive_secs":18446744073709551615})"},
        // Floats: shortest text, whole numbers with ".0", non-finite as null.
        {R"({"font_size":12})", R"({"font_size":12.0})"},
        {R"({"font_size":1.2,"line_height":-0.5e1})", R"({"font_size":1.2,"line_height":-5.0})"},
        {R"({"background_opacity":1e39})", R"({"background_opacity":null})"},
        {R"({"font_size":1e20})", R"({"font_size":1e+20})"},
        // Escapes: the short ones, \u00xx in lower case for other controls, UTF-8 unchanged.
        {R"({"answerback":"q\"b\\s\b\t\n\f\r\u0001\u001F\u00e9/"})", R"({"answerback":"q\"b\\s\b\t\n\f\r\u0001\u001fé/"})"},
        // The array form: values in schema order.
        {R"(["key",null,"always"])", R"({"auth_method":"key","close_on_exit":"always"})"},
        {nulls(95), "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;

    // A float too large for 32 bits is written as null and so unset on the next read.
    EXPECT_EQ(parse_profile(round_trip(R"({"font_size":1e39})")), Profile{});
    EXPECT_TRUE(std::isinf(*parse_profile(R"({"font_size":1e39})").font_size));
}

TEST(ProfileText, RefusesWhatIsNotALayer) {
    struct {
        std::string in, error;
    } cases[] = {
        {R"({"theme":null,"theme":"x"})", "duplicate field `theme`"},
        {R"({"theme":"x","theme":"x"})", "duplicate field `theme`"},
        {R"({"scrollback_lines":10000.0})", "invalid type: floating point `10000.0`, expected u32"},
        {R"({"scrollback_lines":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"scrollback_lines":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"scrollback_lines":"10000"})", "invalid type: string \"10000\", expected u32"},
        {R"({"keepalive_secs":18446744073709551616})",
         "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {R"({"font_size":"12"})", "invalid type: string \"12\", expected f32"},
        {R"({"ligatures":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"theme":{"a":1}})", "invalid type: map, expected a string"},
        {R"(["password",[]])", "invalid type: sequence, expected a string"},
        {nulls(96), "invalid length 96, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct Profile"},
        {"null", "invalid type: null, expected struct Profile"},
        {"12", "invalid type: integer `12`, expected struct Profile"},
        // The first fault in text order decides.
        {R"({"ligatures":1,"theme":null,"theme":null})", "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.in), c.error) << c.in;

    // Syntax faults carry the reader's position.
    EXPECT_EQ(read_error("").rfind("parse error at line 1, column 1: ", 0), 0u) << read_error("");
    EXPECT_EQ(read_error("{} x").rfind("parse error at line 1, column 4: ", 0), 0u) << read_error("{} x");
    EXPECT_EQ(read_error("{\n\"theme\":}").rfind("parse error at line 2, column 9: ", 0), 0u);
}

TEST(ProfileMap, HoldsSetKeysInByteOrderAndComesBack) {
    Profile p = parse_profile(R"({"theme":"T","auth_method":"key","font_size":1.2,"tab_color":"","serial_baud":9600})");
    Json map = profile_to_json_map(p);
    EXPECT_EQ(map.dump(), R"({"auth_method":"key","font_size":1.2,"serial_baud":9600,"tab_color":"","theme":"T"})");
    EXPECT_EQ(profile_from_json_map(map), p);
    EXPECT_EQ(list_set_keys(p), (std::vector<std::string>{"auth_method", "font_size", "serial_baud", "tab_color", "theme"}));

    // An infinite float comes back unset; unknown names are dropped; wrong kinds fail.
    EXPECT_EQ(profile_to_json_map(parse_profile(R"({"font_size":1e39})")).dump(), R"({"font_size":null})");
    EXPECT_EQ(profile_from_json_map(Json{{"font_size", nullptr}, {"Font_size", 3}}), Profile{});
    EXPECT_THROW(profile_from_json_map(Json{{"serial_baud", 1.5}}), Error);
}

TEST(Resolution, LastLayerThatSetsAKeyDecidesValueAndOrigin) {
    ResolvedProfile defaults = resolve_profile({});
    EXPECT_EQ(defaults.auth_method, "password");
    EXPECT_EQ(defaults.key_file, std::nullopt);
    EXPECT_EQ(defaults.font_size, 12.0f);
    EXPECT_EQ(defaults.line_height, 1.2f);
    EXPECT_EQ(defaults.keepalive_secs, 30u);
    EXPECT_EQ(defaults.serial_flow_control, "none");
    for (auto o : defaults.origins) EXPECT_EQ(o, ProfileOrigin::Default);

    Profile global = parse_profile(R"({"theme":"G","scrollback_lines":10000,"font_size":1e39})");
    Profile outer = parse_profile(R"({"theme":"O","font_size":14})");
    Profile inner = parse_profile(R"({"font_size":16,"term_type":""})");
    Profile host = parse_profile(R"({"theme":null,"auth_method":"nonsense"})");
    ProfileLayer layers[] = {{ProfileOrigin::Global, global},
                             {ProfileOrigin::Group, outer},
                             {ProfileOrigin::Group, inner},
                             {ProfileOrigin::Host, host}};
    ResolvedProfile r = resolve_profile(layers);
    EXPECT_EQ(r.theme, "O");
    EXPECT_EQ(r.origin("theme"), ProfileOrigin::Group);
    EXPECT_EQ(r.font_size, 16.0f);
    EXPECT_EQ(r.origin("scrollback_lines"), ProfileOrigin::Global);  // set to the default's value, still global
    EXPECT_EQ(r.term_type, "");
    EXPECT_EQ(r.auth_method, "nonsense");
    EXPECT_EQ(r.origin("auth_method"), ProfileOrigin::Host);
    EXPECT_EQ(r.origin("ligatures"), ProfileOrigin::Default);

    // The JSON form: 96 members in byte order, "origins" among them, floats widened.
    Json j = resolved_profile_to_json(resolve_profile(std::span(layers, 1)));
    ASSERT_EQ(j.size(), 96u);
    std::vector<std::string> names;
    for (auto& [k, v] : j.items()) names.push_back(k);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.front(), "address_family");
    EXPECT_EQ(names.back(), "x11_forwarding");
    auto at = std::find(names.begin(), names.end(), "origins") - names.begin();
    EXPECT_EQ(names[at - 1], "log_mode");
    EXPECT_EQ(names[at + 1], "paste_on_right_click");
    EXPECT_EQ(j["font_size"].dump(), "null");  // the global layer's infinity
    EXPECT_EQ(j["line_height"].dump(), "1.2");
    EXPECT_EQ(j["key_file"], nullptr);
    EXPECT_EQ(j["origins"].size(), 95u);
    EXPECT_EQ(j["origins"]["theme"], "global");
    EXPECT_EQ(j["origins"]["auth_method"], "default");
}
