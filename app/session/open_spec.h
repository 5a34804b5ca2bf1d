#pragma once
// What the page asks `session_open` to open.
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vrlq {

// An object (snake_case, or camelCase for the optional keys) or an array of the fields in this order.
struct OpenSpec {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::uint16_t cols = 0, rows = 0;
    std::optional<std::string> auth;
    std::optional<std::string> key_path;
    std::optional<std::int64_t> host_id;
    std::optional<std::string> protocol;
    std::optional<bool> remember_secret;
    static OpenSpec read(const Json& v);  // throws ReadError
};

}  // namespace vrlq
