/*
 * Reads the arguments of one page call from its JSON object and turns a failure into an Error
 * naming the argument or the bad value. The lookup that throws on a raw-bytes body is built on one
 * that returns null for it, and a channel handle is first read as a required string.
 */
#include "app/args.h"

#include <charconv>

namespace vrlq {

void Args::fail(std::string_view key, const std::string& description) const {
    throw Error("invalid args `" + std::string(key) + "` for command `" + call_.cmd + "`: " + description);
}

const Json* Args::raw(std::string_view key) const {
    if (call_.bytes_body || !call_.args.is_object()) return nullptr;
    auto it = call_.args.find(key);
    return it == call_.args.end() ? nullptr : &*it;
}

const Json* Args::find(std::string_view key) const {
    if (call_.bytes_body)
        fail(key, "command " + call_.cmd + " expected a value for key " + std::string(key) +
                      " but the IPC call used a bytes payload");
    return raw(key);
}

ByteChannel Args::channel(std::string_view key) {
    std::string text = required(key, read_string);
    std::string_view rest = text;
    std::uint32_t id = 0;
    bool ok = rest.starts_with(kChannelPrefix);
    if (ok) {
        rest.remove_prefix(kChannelPrefix.size());
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
        // The whole rest must be a number that fits 32 bits: 7 passes, 7x and 4294967296 do not.
        ok = !rest.empty() && ec == std::errc() && end == rest.data() + rest.size();
    }
    if (!ok)
        throw Error("invalid channel value `" + text + "`, expected a string in the `" + std::string(kChannelPrefix) +
                    "ID` format");
    return ByteChannel(&app_.host(), id);
}

}  // namespace vrlq
