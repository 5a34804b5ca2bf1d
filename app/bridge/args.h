#pragma once
// Reading a call's arguments and states, one reader per kind of value. A failure throws
// vrlq::Error with the text the page receives, e.g.
//   invalid args `cols` for command `session_resize`: invalid value: integer `70000`, expected u16
// Handlers read their values in parameter order (states first), so the first failure decides.
#include "app/app.h"
#include "app/bridge/call.h"
#include "app/host.h"
#include "core/json_read.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vrlq {

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
// A byte channel's handle as the page wrote it.
inline std::string channel_handle(std::uint32_t id) { return std::string(kChannelPrefix) + std::to_string(id); }
// The number of a byte channel handle "__CHANNEL__:<u32>"; none for any other text.
std::optional<std::uint32_t> read_channel_id(std::string_view text);

class Args {
public:
    Args(App& app, Call call) : app_(app), call_(std::move(call)) {}

    App& app() { return app_; }
    const std::string& command() const { return call_.cmd; }
    // When the call was delivered, against the other calls: a larger value arrived later.
    std::uint64_t arrival() const { return call_.arrival; }

    // States.
    std::shared_ptr<SessionRegistry> sessions() { return app_.states().sessions; }
    std::shared_ptr<PromptBrokerSlot> prompts() { return app_.states().prompts; }
    std::shared_ptr<FileHandles> files() { return app_.states().files; }
    std::shared_ptr<VaultState> vault() { return app_.states().vault; }
    std::shared_ptr<InventoryDb> db() { return app_.states().db; }

    // Arguments, by key.
    std::string text(std::string_view key) { return required(key, read_string); }
    std::optional<std::string> opt_text(std::string_view key) { return optional(key, read_string); }
    // A text naming a file, local or remote; one holding NUL is refused.
    std::string path(std::string_view key) { return required(key, read_path); }
    std::optional<std::string> opt_path(std::string_view key) { return optional(key, read_path); }
    std::int64_t integer(std::string_view key) { return required(key, read_i64); }
    std::optional<std::int64_t> opt_integer(std::string_view key) { return optional(key, read_i64); }
    std::uint64_t uinteger(std::string_view key) { return required(key, read_u64); }
    std::uint16_t small_uinteger(std::string_view key) { return required(key, read_u16); }
    bool flag(std::string_view key) { return required(key, read_bool); }
    std::optional<bool> opt_flag(std::string_view key) { return optional(key, read_bool); }
    std::optional<Json> opt_json(std::string_view key) {
        return optional(key, [](const Json& v) { return v; });
    }
    std::map<std::string, std::string> text_map(std::string_view key) { return required(key, read_string_map); }
    // A structured record: T::read(const Json&) throws ReadError on a bad value.
    template <class T>
    auto record(std::string_view key) {
        return required(key, [](const Json& v) { return T::read(v); });
    }
    // A byte channel handle "__CHANNEL__:<u32>".
    ByteChannel channel(std::string_view key);

    // The raw argument (for the dispatcher's ordering key); nullptr when absent.
    const Json* raw(std::string_view key) const;

private:
    const Json* find(std::string_view key) const;
    [[noreturn]] void fail(std::string_view key, const std::string& description) const;

    template <class F>
    auto required(std::string_view key, F read) -> decltype(read(std::declval<const Json&>())) {
        const Json* v = find(key);
        // Only an absent key is missing; a null is a value of the wrong kind, which the reader names.
        if (!v) fail(key, "command " + call_.cmd + " missing required key " + std::string(key));
        try {
            return read(*v);
        } catch (const ReadError& e) {
            fail(key, e.what());
        }
    }
    template <class F>
    auto optional(std::string_view key, F read) -> std::optional<decltype(read(std::declval<const Json&>()))> {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        try {
            return read(*v);
        } catch (const ReadError& e) {
            fail(key, e.what());
        }
    }

    App& app_;
    Call call_;
};

}  // namespace vrlq
