/*
 * Turns a JSON array or object into an OpenSpec in two stages. First a pointer to each value found
 * goes into `f`, in the order of `kSpecFields`, whichever form came; then typed readers run over
 * those pointers, so both forms share one conversion.
 */
#include "app/session/open_spec.h"

#include "core/json_read.h"

#include <vector>

namespace vrlq {

namespace {

struct SpecField {
    std::string_view name;
    std::string_view alias;
};
// The order here is both the array form's order and the indexes that `read` uses, so moving a
// field means changing both. The required ones must stay first, as `kRequiredSpecFields` counts
// from the front.
constexpr SpecField kSpecFields[] = {{"host", {}},          {"port", {}},         {"username", {}},
                                     {"cols", {}},          {"rows", {}},         {"auth", {}},
                                     {"key_path", "keyPath"}, {"host_id", "hostId"}, {"protocol", {}},
                                     {"remember_secret", "rememberSecret"}};
constexpr std::size_t kRequiredSpecFields = 5;

}  // namespace

OpenSpec OpenSpec::read(const Json& v) {
    std::vector<const Json*> f(std::size(kSpecFields), nullptr);
    if (v.is_array()) {
        if (v.size() > std::size(kSpecFields))
            throw ReadError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
        if (v.size() < kRequiredSpecFields)
            throw ReadError("invalid length " + std::to_string(v.size()) + ", expected struct OpenSpec with " +
                            std::to_string(std::size(kSpecFields)) + " elements");
        // With 6 elements, `f[5]` is auth and `f[6]` to `f[9]` stay null, which reads as absent.
        for (std::size_t i = 0; i < v.size(); ++i) f[i] = &v[i];
    } else if (v.is_object()) {
        // Keys that are not in the table are ignored.
        for (std::size_t i = 0; i < std::size(kSpecFields); ++i) {
            auto& sf = kSpecFields[i];
            auto a = v.find(std::string(sf.name));
            auto b = sf.alias.empty() ? v.end() : v.find(std::string(sf.alias));
            if (a != v.end() && b != v.end()) throw ReadError("duplicate field `" + std::string(sf.name) + "`");
            if (a != v.end()) f[i] = &*a;
            else if (b != v.end()) f[i] = &*b;
        }
        for (std::size_t i = 0; i < kRequiredSpecFields; ++i)
            if (!f[i]) throw ReadError("missing field `" + std::string(kSpecFields[i].name) + "`");
    } else {
        throw_invalid_type(v, "struct OpenSpec");
    }
    auto opt = [&](std::size_t i, auto read) -> std::optional<decltype(read(v))> {
        // A JSON null counts as absent here; a required field that is null goes to its reader
        // instead.
        if (!f[i] || f[i]->is_null()) return std::nullopt;
        return read(*f[i]);
    };
    OpenSpec s;
    s.host = read_string(*f[0]);
    s.port = read_u16(*f[1]);
    s.username = read_string(*f[2]);
    s.cols = read_u16(*f[3]);
    s.rows = read_u16(*f[4]);
    s.auth = opt(5, read_string);
    s.key_path = opt(6, read_path);
    s.host_id = opt(7, read_i64);
    s.protocol = opt(8, read_string);
    s.remember_secret = opt(9, read_bool);
    return s;
}

}  // namespace vrlq
