// The page's files as the window serves them: files byte-exact, the script hashes of the policy,
// the fallbacks of a request path, content types and path normalisation. Most cases use the table
// built from tests/fixtures/dist; one checks the real page's table against the folder it came from.
#include "shell/assets.h"
#include "core/error.h"
#include "core/json.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace vrlq::assets {
// Recomputes from the files on disk what an asset table should hold and compares that with what
// the lookup functions return. The folder reader gives the expected bytes by path, and the hash
// helper turns script bytes into policy sources; one shared check applies both to the fixture
// table and to the program's own. The remaining tests send literal request paths through the
// lookups, then call the path functions directly. The tests share the fixture table but only read
// it, so they can run in any order.
const AssetTable& fixture_table();
}

using namespace vrlq;
using namespace vrlq::assets;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every file below `dist` by its path in the table ("/assets/x.js").
std::map<std::string, Bytes> read_folder(const fs::path& dist) {
    // Sorted by path, which is also the order that table entries and script hashes are compared
    // in.
    std::map<std::string, Bytes> files;
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        // The generic form uses forward slashes on every platform, so the key has the same shape
        // as a request path.
        files["/" + fs::relative(item.path(), dist).generic_string()] =
            Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

// A hash source as a policy writes it, single quotes included: without them a browser would not
// take it as a hash.
std::string sha256_source(const Bytes& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return "'sha256-" + base64_encode({digest, size}) + "'";
}

bool is_script(const std::string& path) { return path.ends_with(".js"); }

// The table holds exactly the folder's files, each byte-exact, and the policy of its index page has
// one hash per script, in ascending path order, each the digest of the bytes served for that script.
void expect_table_matches_folder(const AssetTable& table, const fs::path& dist) {
    // Not const, because the lookups below use operator[], which a const map lacks.
    auto files = read_folder(dist);
    std::vector<std::string> paths;
    for (const auto& entry : entries(table)) {
        paths.emplace_back(entry.path);
        auto bytes = get(table, entry.path);
        // A failed ASSERT leaves this helper only; the test that called it carries on with its
        // next line.
        ASSERT_TRUE(bytes) << entry.path;
        EXPECT_TRUE(*bytes == files[std::string(entry.path)]) << entry.path << " differs from the file";
    }
    std::vector<std::string> expected_paths, expected_hashes;
    for (const auto& [path, bytes] : files) {
        expected_paths.push_back(path);
        // Hashed from the served body rather than the file, since a browser checks the hash
        // against the bytes it receives.
        if (is_script(path)) expected_hashes.push_back(sha256_source(serve(table, path).body));
    }
    EXPECT_EQ(paths, expected_paths);
    EXPECT_EQ(hashes(table, "/index.html"), expected_hashes);

    // Each hash follows after one space, so a page with two scripts ends in 'self' and two hashes,
    // and one without scripts ends in 'self'.
    std::string script_src = "script-src 'self'";
    for (const auto& h : expected_hashes) script_src += " " + h;
    EXPECT_EQ(serve(table, "/").csp, "default-src 'self'; img-src 'self' asset: data:; style-src 'self' "
                                     "'unsafe-inline'; " + script_src);
}

TEST(Assets, FixtureFilesRoundTripWithScriptHashesInPathOrder) {
    expect_table_matches_folder(fixture_table(), VRLQ_FIXTURE_DIST);
    // Path order, not name order: the nested script comes first.
    auto h = hashes(fixture_table(), "/index.html");
    auto files = read_folder(VRLQ_FIXTURE_DIST);
    // Must stop the test here on a mismatch, because h[0] is read next.
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0], sha256_source(files["/assets/chunks/zz.js"]));
    // 8 characters for the opening quote and "sha256-", 44 for 32 bytes in base64, 1 for the
    // closing quote.
    EXPECT_EQ(h[0].size(), 53u);
}

TEST(Assets, TheProgramsPageMatchesTheFolderItWasBuiltFrom) {
    expect_table_matches_folder(embedded_table(), VRLQ_PAGE_DIST);
    // The calls without a table argument are expected to answer from the embedded table.
    auto page = serve("/");
    EXPECT_EQ(page.path, "/index.html");
    EXPECT_EQ(page.csp, content_security_policy("/index.html"));
    EXPECT_EQ(get("/index.html"), page.body);
    EXPECT_EQ(hashes("/index.html"), hashes(embedded_table(), "/index.html"));
    EXPECT_EQ(entries().size(), embedded_table().entries.size());
}

TEST(Assets, ServesRequestPathsWithFallbacksAndContentTypes) {
    struct Case {
        std::string request, served, type;
    };
    // The type belongs to the file served, not the one requested: "/no/such/file.js" gets the
    // index page as text/html. Escapes are decoded before dots are resolved, so
    // "/assets/%2e%2e/%2E%2E/about.html" becomes "/assets/../../about.html" and then
    // "/about.html". A broken escape stays as text, so "/assets/main.js%" names no file and falls
    // back to the index page.
    const Case cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/no/such/file.js", "/index.html", "text/html"},
        {"/about", "/about.html", "text/html"},
        {"about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/assets/main.js", "/assets/main.js", "text/javascript"},
        {"/assets/site%20style.css", "/assets/site style.css", "text/css"},
        {"/assets/logo.svg", "/assets/logo.svg", "image/svg+xml"},
        {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
        {"/assets/pixel.png", "/assets/pixel.png", "image/png"},
        {"/assets/dot.gif", "/assets/dot.gif", "image/gif"},
        {"/assets/empty.bin", "/assets/empty.bin", "application/octet-stream"},
        // Normalisation and decoding stay inside the table.
        {"/assets/./chunks/../main.js", "/assets/main.js", "text/javascript"},
        {"/../../assets/main.js", "/assets/main.js", "text/javascript"},
        {"/assets/%2e%2e/%2E%2E/about.html", "/about.html", "text/html"},
        {"/assets%2fmain.js", "/assets/main.js", "text/javascript"},
        {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
        {"/assets/main.js%", "/index.html", "text/html"},
        {"/assets/main.js%4", "/index.html", "text/html"},
    };
    auto files = read_folder(VRLQ_FIXTURE_DIST);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto r = serve(fixture_table(), c.request);
        EXPECT_EQ(r.path, c.served);
        EXPECT_EQ(r.content_type, c.type);
        // Compared inside EXPECT_TRUE so that a failure does not print whole files.
        EXPECT_TRUE(r.body == files[c.served]);
        EXPECT_EQ(r.csp.has_value(), c.served.ends_with(".html"));
        if (r.csp) {
            // Looked up by the served path: for "/about" the policy is that of "/about.html".
            EXPECT_EQ(*r.csp, content_security_policy(fixture_table(), c.served));
        }
    }
}

TEST(Assets, NotFoundOnlyWithoutAnIndexPage) {
    std::vector<Entry> without_index;
    for (const auto& e : entries(fixture_table()))
        if (e.path != "/index.html") without_index.push_back(e);
    AssetTable table{without_index, fixture_table().script_hashes, {}};

    // The trailing slash is dropped and ".html" tried, so this request never needs the index page.
    EXPECT_EQ(serve(table, "/about/").path, "/about.html");
    try {
        serve(table, "/missing%20page/");
        FAIL() << "served a missing page";
    } catch (const Error& e) {
        // The message carries the decoded, normalised path: "%20" is a space and the last slash is
        // gone.
        EXPECT_STREQ(e.what(), "asset not found: /missing page");
    }
    EXPECT_THROW(serve(AssetTable{}, "/"), Error);
    EXPECT_EQ(get(table, "/index.html"), std::nullopt);
}

TEST(Assets, NormalisesAndDecodesPaths) {
    // A ".." at the root is ignored: "/a/b/../../.." drops b, then a, then has nothing left to
    // drop. Only whole "." and ".." segments count, so "..b" and ".c" are ordinary names.
    const std::pair<std::string, std::string> paths[] = {
        {"/a/./b/../c", "/a/c"}, {"/../../x", "/x"},     {"", "/"},        {"..", "/"},
        {"a//b/", "/a/b"},       {"/a/b/../../..", "/"}, {"./a/.", "/a"}, {"/a/..b/.c", "/a/..b/.c"},
    };
    for (const auto& [in, out] : paths) EXPECT_EQ(normalise_path(in), out) << in;

    // In "%%41" the first percent sign has no two hex digits after it and is kept, then "%41"
    // gives "A". The zero byte is built by count, because a string made from a literal would end
    // before it.
    const std::pair<std::string, std::string> texts[] = {
        {"%41%2f%2F", "A//"}, {"%zz", "%zz"}, {"100%", "100%"}, {"%4", "%4"}, {"%%41", "%A"}, {"%00", std::string(1, '\0')},
    };
    for (const auto& [in, out] : texts) EXPECT_EQ(percent_decode(in), out) << in;

    EXPECT_EQ(get(fixture_table(), "assets/chunks/./../main.js"), get(fixture_table(), "/assets/main.js"));
    // Unlike serve, get has no fallback to the index page: a missing path gives no value.
    EXPECT_EQ(get(fixture_table(), "/assets/missing.js"), std::nullopt);
}

}  // namespace
