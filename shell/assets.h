#pragma once
// The page's files, compiled into the program: what the window's custom scheme serves.
#include "shell/asset_table.h"

namespace vrlq::assets {

// Every file in table order.
std::span<const Entry> entries();

// The file at `path` (normalised first), decompressed anew on each call; nothing when absent.
std::optional<std::vector<std::uint8_t>> get(std::string_view path);

// The page-wide script hashes followed by the page's own.
std::vector<std::string> hashes(std::string_view path);

// The program's content-security policy with hashes(html_path) added to "script-src".
std::string content_security_policy(std::string_view html_path);

// Answers a request path of our origin: one trailing slash dropped, percent-decoded, empty means
// "index.html"; the first of path, path + ".html", path + "/index.html" and "index.html" that exists
// is served. Throws vrlq::Error("asset not found: <path>") when none does.
Response serve(std::string_view request_path);

}  // namespace vrlq::assets
