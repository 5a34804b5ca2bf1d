#pragma once
// The table of the page's files compiled into the program, and how a request of our origin is answered
// from it. The table itself is generated at build time by vrlq-embed-assets; every function here takes
// the table it works on, so tests can use a table built from their own fixture folder.
#include "core/text.h"  // percent_decode, which request paths go through

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrlq::assets {

// One file: its absolute path ("/assets/x.js") and its bytes as one brotli stream.
struct Entry {
    std::string_view path;
    std::span<const std::uint8_t> compressed;
};

// The script hashes one HTML page adds to the policy beside the page-wide ones.
struct PageHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

struct AssetTable {
    std::span<const Entry> entries;                   // ascending by path
    std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every script, ascending by path
    std::span<const PageHashes> page_hashes;          // ascending by page
};

// What a request of our origin is answered with.
struct Response {
    std::string path;  // the table path that was served
    std::vector<std::uint8_t> body;
    std::string content_type;
    std::optional<std::string> csp;  // only for HTML pages
};

// "/a/./b/../c" -> "/a/c": one leading slash, empty and "." components dropped, ".." removes the
// component before it (never above the root).
std::string normalise_path(std::string_view path);

std::span<const Entry> entries(const AssetTable& table);
std::optional<std::vector<std::uint8_t>> get(const AssetTable& table, std::string_view path);
std::vector<std::string> hashes(const AssetTable& table, std::string_view path);
std::string content_security_policy(const AssetTable& table, std::string_view html_path);
Response serve(const AssetTable& table, std::string_view request_path);

// The table built from the page (ui/dist, or the stand-in page when the page was not built).
const AssetTable& embedded_table();

}  // namespace vrlq::assets
