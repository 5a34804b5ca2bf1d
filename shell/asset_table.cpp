/*
 * Answers a request for one of the page's files out of a sorted table of brotli streams. The
 * request path is decoded, tried under several spellings, normalised and looked up by binary
 * search; the entry found is then unpacked and given a content type, and an HTML page also gets a
 * policy carrying its script hashes. Nothing is cached, so each answer unpacks its stream again.
 * Lookups rely on the table being sorted and on keys having passed through the same normalisation.
 */
#include "shell/asset_table.h"

#include "app/config.h"
#include "core/error.h"
#include "core/text.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace vrlq::assets {

namespace {

// The result points into the table's own storage and is null when the path is absent. An unsorted
// table would make present files look missing.
const Entry* find_entry(const AssetTable& table, std::string_view normalised) {
    auto it = std::lower_bound(table.entries.begin(), table.entries.end(), normalised,
                               [](const Entry& e, std::string_view p) { return e.path < p; });
    return it != table.entries.end() && it->path == normalised ? &*it : nullptr;
}

std::vector<std::uint8_t> decompress(const Entry& entry) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) fail_fast("asset decoder", "out of memory");
    std::size_t avail_in = entry.compressed.size();
    const std::uint8_t* next_in = entry.compressed.data();
    std::vector<std::uint8_t> out;
    for (;;) {
        // No output buffer of our own: the decoder's ring buffer is drained after each step.
        std::size_t avail_out = 0;
        // The decoder advances `avail_in` and `next_in` itself, so both live outside the loop and
        // carry over from step to step.
        auto result =
            BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, nullptr, nullptr);
        // Zero asks for as much output as is ready; the call then overwrites it with the count,
        // hence the reset in each round.
        std::size_t n = 0;
        const std::uint8_t* chunk = BrotliDecoderTakeOutput(decoder.get(), &n);
        // The chunk belongs to the decoder and holds only until its next call, so it is copied at
        // once.
        out.insert(out.end(), chunk, chunk + n);
        // Bytes left after the end of the stream count as corruption. So does a request for more
        // input, because the whole stream was handed over at the start.
        if (result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0) return out;
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            fail_fast("asset table", "the stored stream of " + std::string(entry.path) + " is corrupt");
    }
}

std::string content_type_of(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},     {".js", "text/javascript"},        {".css", "text/css"},
        {".svg", "image/svg+xml"},  {".ico", "image/vnd.microsoft.icon"}, {".png", "image/png"},
        {".gif", "image/gif"},
    };
    for (auto [ext, type] : kTypes)
        if (path.ends_with(ext)) return std::string(type);
    return "application/octet-stream";
}

}  // namespace

std::string normalise_path(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        // Without another slash this was the last component, and the emptied path ends the loop.
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (auto part : parts) (out += '/') += part;
    return out.empty() ? "/" : out;
}

std::span<const Entry> entries(const AssetTable& table) { return table.entries; }

std::optional<std::vector<std::uint8_t>> get(const AssetTable& table, std::string_view path) {
    const Entry* entry = find_entry(table, normalise_path(path));
    if (!entry) return std::nullopt;
    return decompress(*entry);
}

std::vector<std::string> hashes(const AssetTable& table, std::string_view path) {
    std::vector<std::string> out(table.script_hashes.begin(), table.script_hashes.end());
    auto page = normalise_path(path);
    auto it = std::lower_bound(table.page_hashes.begin(), table.page_hashes.end(), page,
                               [](const PageHashes& p, std::string_view key) { return p.page < key; });
    // A page without an entry of its own gets just the table-wide hashes.
    if (it != table.page_hashes.end() && it->page == page) out.insert(out.end(), it->hashes.begin(), it->hashes.end());
    return out;
}

std::string content_security_policy(const AssetTable& table, std::string_view html_path) {
    std::string_view policy = config::kContentSecurityPolicy;
    std::string extra;
    // Each hash brings its own leading space, so "script-src 'self'; img-src *" with hash H
    // becomes "script-src 'self' H; img-src *".
    for (const auto& h : hashes(table, html_path)) (extra += ' ') += h;
    // The hashes go at the end of the "script-src" directive, which runs to the next ';' or the end.
    static constexpr std::string_view kDirective = "script-src";
    auto at = policy.find(kDirective);
    if (at == std::string_view::npos) return std::string(policy) + "; " + std::string(kDirective) + extra;
    auto end = policy.find(';', at);
    if (end == std::string_view::npos) end = policy.size();
    std::string out(policy.substr(0, end));
    out += extra;
    out += policy.substr(end);
    return out;
}

Response serve(const AssetTable& table, std::string_view request_path) {
    // "/" becomes empty here and is then served as index.html, while "/docs/" is looked up as
    // "/docs".
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    if (path.empty()) path = "index.html";
    // The first match wins: for "/docs" that is the exact file, then "/docs.html", then
    // "/docs/index.html". The last candidate answers unknown paths with the start page.
    for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        std::string normalised = normalise_path(candidate);
        const Entry* entry = find_entry(table, normalised);
        if (!entry) continue;
        Response r;
        r.body = decompress(*entry);
        r.content_type = content_type_of(normalised);
        // This has to come before the path is moved into the response.
        if (normalised.ends_with(".html")) r.csp = content_security_policy(table, normalised);
        r.path = std::move(normalised);
        return r;
    }
    // Reached only when the table lacks "/index.html" too.
    throw Error("asset not found: " + path);
}

}  // namespace vrlq::assets
