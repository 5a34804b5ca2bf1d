/*
 * Looks up and checks the arguments of one page call, turning a bad one into an Error that names
 * the argument or the bad value. Parsing a channel handle is kept apart from throwing, so a caller
 * can test a text without an exception.
 */
#include "app/bridge/args.h"

#include "app/bridge/wire.h"
#include "core/text.h"

#include <charconv>

namespace vrlq {

void Args::fail(std::string_view key, const std::string& description) const {
    throw Error(wire::invalid_args(key, call_.cmd, description));
}

const Json* Args::raw(std::string_view key) const {
    if (call_.bytes_body || !call_.args.is_object()) return nullptr;
    auto it = call_.args.find(key);
    return it == call_.args.end() ? nullptr : &*it;
}

const Json* Args::find(std::string_view key) const {
    // Checked before the lookup, so a bytes body is reported as such and not as a missing key.
    if (call_.bytes_body)
        fail(key, "command " + call_.cmd + " expected a value for key " + std::string(key) +
                      " but the IPC call used a bytes payload");
    return raw(key);
}

std::optional<std::uint32_t> read_channel_id(std::string_view text) {
    if (!text.starts_with(kChannelPrefix)) return std::nullopt;
    text.remove_prefix(kChannelPrefix.size());
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // Trailing characters and overflow count as failures: __CHANNEL__:7 yields 7, but
    // __CHANNEL__:7x, __CHANNEL__:-1 and __CHANNEL__:4294967296 yield nothing.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

ByteChannel Args::channel(std::string_view key) {
    std::string text = required(key, read_string);
    std::optional<std::uint32_t> id = read_channel_id(text);
    if (!id)
        throw Error("invalid channel value `" + value_excerpt(text) + "`, expected a string in the `" + std::string(kChannelPrefix) +
                    "ID` format");
    return ByteChannel(&app_.host(), *id);
}

}  // namespace vrlq
