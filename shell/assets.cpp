/*
 * Binds the asset functions to the table compiled into the program: each passes embedded_table(),
 * and its own argument if it has one, to the overload that takes a table.
 */
#include "shell/assets.h"

namespace vrlq::assets {

std::span<const Entry> entries() { return entries(embedded_table()); }

std::optional<std::vector<std::uint8_t>> get(std::string_view path) { return get(embedded_table(), path); }

std::vector<std::string> hashes(std::string_view path) { return hashes(embedded_table(), path); }

std::string content_security_policy(std::string_view html_path) {
    return content_security_policy(embedded_table(), html_path);
}

Response serve(std::string_view request_path) { return serve(embedded_table(), request_path); }

}  // namespace vrlq::assets
