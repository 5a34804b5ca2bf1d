// The local pane's listings through the real bridge host (a fixture folder with links, a name that
// is not UTF-8, hidden files and a folder nobody may read), and the listing rules both panes
// share: sort order, permission text, remote paths and parents.
#include "ssh/sftp/file_listing.h"
#include "tests/support/inventory_bridge.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace vrlq;
using vrlq::test::InventoryBridge;
using vrlq::test::TempDir;

namespace {

// Keeps the order of the array, so a comparison with an expected list checks the sorting as well
// as the content. A name that is missing or not a string throws and fails the test.
std::vector<std::string> names(const Json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["name"].get<std::string>());
    return out;
}

// Sets just the two fields the ordering cases vary; the others keep their defaults.
ssh::FileEntry file(std::string name, bool dir = false) {
    ssh::FileEntry e;
    e.name = std::move(name);
    e.is_dir = dir;
    return e;
}

// Takes the entries by value because sort_entries reorders in place, which leaves the caller's
// case table as written.
std::vector<std::string> sorted_names(std::vector<ssh::FileEntry> entries) {
    ssh::sort_entries(entries);
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

}  // namespace

TEST(ListingSort, OrderCases) {
    struct Case {
        const char* what;
        std::vector<ssh::FileEntry> in;
        std::vector<std::string> out;
    };
    // Folders lead, then lower-cased names compare byte by byte, and ties stay in input order. In
    // the first case "Alpha" and "alpha" share the key "alpha", so both precede "beta" in the
    // order given, while "Zeta" leads as a folder.
    std::vector<Case> cases = {
        {"directories first, equal lower case keeps read order",
         {file("beta"), file("Alpha"), file("alpha"), file("Zeta", true)},
         {"Zeta", "Alpha", "alpha", "beta"}},
        {"a prefix comes first", {file("abc"), file("ab")}, {"ab", "abc"}},
        {"stable the other way round too", {file("makefile"), file("Makefile")}, {"makefile", "Makefile"}},
        {"UTF-8 bytes after lower-casing: Ä (c3 a4) after z", {file("Äpfel"), file("zebra"), file("apfel")},
         {"apfel", "zebra", "Äpfel"}},
        // U+0130 lower-cases to "i" + U+0307, which sorts after plain "i" and before "j".
        {"capital I with dot above", {file("j"), file("\xC4\xB0x"), file("ix")}, {"ix", "\xC4\xB0x", "j"}},
        {"hidden names by their bytes", {file("b"), file(".profile"), file("_x")}, {".profile", "_x", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(sorted_names(c.in), c.out) << c.what;
}

TEST(ListingSort, FullLowerCaseMapping) {
    EXPECT_EQ(ssh::sort_key("ABC"), "abc");
    EXPECT_EQ(ssh::sort_key("\xC4\xB0"), "i\xCC\x87");  // U+0130 -> i U+0307, in every locale
    // Capital sigma: final sigma at the end of a word, small sigma elsewhere.
    EXPECT_EQ(ssh::sort_key("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");
    // The sigma opens the word and a cased letter follows, so it takes the ordinary small form, cf
    // 83, not the final form, cf 82.
    EXPECT_EQ(ssh::sort_key("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");
    // Neither "-" nor "1" is a cased letter, so the sigma still ends its word and becomes cf 82.
    EXPECT_EQ(ssh::sort_key("\xCE\x9F\xCE\xA3-1"), "\xCE\xBF\xCF\x82-1");
    // "." is case-ignorable, so the "t" after it is the next cased letter: not the end of a word.
    EXPECT_EQ(ssh::sort_key("\xCE\x9F\xCE\xA3.txt"), "\xCE\xBF\xCF\x83.txt");
    EXPECT_EQ(ssh::sort_key(""), "");
}

TEST(RemoteEntry, PermissionCases) {
    struct Case {
        std::optional<std::uint32_t> mode;
        bool dir, link;
        Json permissions;
    };
    // The literals are octal: the high bits hold the file type, and the low twelve are printed as
    // four digits, so 0104755 keeps its set-user-ID bit as "4755". The type must be compared as a
    // whole: a socket's 0140000 contains the directory bit 0040000, yet 0140755 is no folder.
    // Without a mode, both flags are false and the permissions are null.
    std::vector<Case> cases = {
        {0040755, true, false, "0755"}, {0100644, false, false, "0644"}, {0104755, false, false, "4755"},
        {0140755, false, false, "0755"}, {0120777, false, true, "0777"}, {0100000, false, false, "0000"},
        {std::nullopt, false, false, nullptr},
    };
    for (const auto& c : cases) {
        ssh::sftp::NameEntry n;
        n.filename = "x";
        n.attrs.permissions = c.mode;
        auto e = ssh::remote_entry("/srv", n);
        // Stops the test before an empty result would be dereferenced below.
        ASSERT_TRUE(e);
        Json j = ssh::to_json(*e);
        // The trace shows the mode in decimal, so 0040755 appears as 16877.
        SCOPED_TRACE(c.mode ? std::to_string(*c.mode) : "no mode");
        EXPECT_EQ(j["isDir"], c.dir);
        EXPECT_EQ(j["isSymlink"], c.link);
        EXPECT_EQ(j["permissions"], c.permissions);
    }
}

TEST(RemoteEntry, PathsSizesTimesAndParents) {
    ssh::sftp::NameEntry n;
    n.filename = "notes.txt";
    // A slash is added between folder and name unless the folder already ends in one.
    EXPECT_EQ(ssh::remote_entry("/srv/data/", n)->path, "/srv/data/notes.txt");
    EXPECT_EQ(ssh::remote_entry("/", n)->path, "/notes.txt");
    EXPECT_EQ(ssh::remote_entry("docs", n)->path, "docs/notes.txt");
    // An absolute name from the server replaces the folder instead of being appended to it.
    n.filename = "/abs/name";
    EXPECT_EQ(ssh::remote_entry("/srv", n)->path, "/abs/name");
    n.filename = ".";
    EXPECT_FALSE(ssh::remote_entry("/srv", n));
    n.filename = "..";
    EXPECT_FALSE(ssh::remote_entry("/srv", n));

    n.filename = "a";
    Json bare = ssh::to_json(*ssh::remote_entry("/", n));
    // Comparing the text also fixes the key order, and shows that absent times and permissions are
    // written as null while an absent size is 0.
    EXPECT_EQ(bare.dump(),
              R"({"name":"a","path":"/a","isDir":false,"isSymlink":false,"size":0,"modified":null,"permissions":null})");
    // Larger than 32 bits can hold: cut to 32 bits it would read 705032704.
    n.attrs.size = 5000000000ULL;
    // Access time comes first, modification time second; the differing values show that "modified"
    // takes the second.
    n.attrs.atime_mtime.emplace(1, 1700000000);
    Json full = ssh::to_json(*ssh::remote_entry("/", n));
    EXPECT_EQ(full["size"], 5000000000ULL);
    EXPECT_EQ(full["modified"], 1700000000);

    for (auto [path, parent] : std::vector<std::pair<std::string, std::string>>{
             {"/srv/data/", "/srv"}, {"/srv/data", "/srv"}, {"/srv", "/"}, {"/", "/"}, {"", "/"}, {"docs", "/"}, {"a/b", "a"}})
        EXPECT_EQ(ssh::remote_parent(path), parent) << path;
    // Local parents differ from remote ones where no folder is left: "docs" and "" give "" here
    // but "/" above. A "." component is dropped, so "/a/./" counts as "/a".
    for (auto [path, parent] : std::vector<std::pair<std::string, std::string>>{
             {"/home/u", "/home"}, {"/home/u/", "/home"}, {"/home", "/"}, {"/", "/"}, {"", ""}, {"/a/./", "/"}, {"docs", ""}, {"a/b", "a"}})
        EXPECT_EQ(ssh::local_parent(path), parent) << path;
}

// A large remote listing is written as text entry by entry; the text is the one the value writes,
// whatever the names hold.
TEST(RemoteEntry, ListingTextIsTheValuesText) {
    ssh::DirListing listing{"/srv/\"q\"", "/", {}};
    // The explicit length of 5 keeps the zero byte and the "x" after it; built from the literal
    // alone, the string would end at "nul".
    for (std::string name : {std::string("a\x01\"b\\c"), std::string("bad\xff"), std::string("nul\0x", 5), std::string("\u202e.txt")}) {
        ssh::sftp::NameEntry n;
        n.filename = name;
        n.attrs.permissions = 0100644;
        n.attrs.size = 7;
        listing.entries.push_back(*ssh::remote_entry(listing.path, n));
    }
    // Together with the line below, this makes the entries differ, so the comparison covers both
    // values of isDir and both a null and a numeric time.
    listing.entries[1].is_dir = true;
    listing.entries[2].modified = 1700000000;
    const std::string expected = json_text(ssh::to_json(listing));
    EXPECT_EQ(ssh::to_json_text(ssh::DirListing(listing)), expected);
    EXPECT_EQ(ssh::to_json_text(ssh::DirListing{"x", "/", {}}, 100), json_text(ssh::to_json(ssh::DirListing{"x", "/", {}})));
}

class LocalList : public ::testing::Test {
protected:
    void SetUp() override {
        auto root = dir.path();
        std::filesystem::create_directory(root / "Zeta");
        std::filesystem::create_directory(root / "locked");
        std::ofstream(root / "beta") << "12345";
        std::ofstream(root / "Alpha") << "";
        std::ofstream(root / ".hidden") << "h";
        // Link targets are relative to the folder holding the link, so "Zeta" resolves wherever
        // the temporary folder lies, while "nowhere" is never created.
        std::filesystem::create_symlink("Zeta", root / "link-to-dir");
        std::filesystem::create_symlink("nowhere", root / "dangling");
        std::ofstream(root / "bad\xff\xfename") << "";
        ::chmod((root / "locked").c_str(), 0);
        // UTIME_OMIT leaves the access time alone; the modification time becomes ten seconds
        // before the epoch, which the listing reports as null.
        struct timespec times[2] = {{0, UTIME_OMIT}, {-10, 0}};  // written before 1970
        ::utimensat(AT_FDCWD, (root / "Alpha").c_str(), times, 0);
        struct timespec one[2] = {{0, UTIME_OMIT}, {1, 0}};
        ::utimensat(AT_FDCWD, (root / "beta").c_str(), one, 0);
    }
    // Runs before the fixture's members are destroyed, so the folder can be opened again by the
    // time the temporary directory goes away.
    void TearDown() override { ::chmod((dir / "locked").c_str(), 0700); }

    TempDir dir;
    InventoryBridge bridge;
};

TEST_F(LocalList, ListsEveryEntrySortedWithLinksToFoldersAsFolders) {
    // The trailing slash is deliberate: the path comes back unchanged, entry paths gain no second
    // slash, and the parent is still the folder above.
    std::string path = dir.path().string() + "/";
    Json l = bridge.ok("local_list", {{"path", path}});
    EXPECT_EQ(l["path"], path);
    EXPECT_EQ(l["parent"], dir.path().parent_path().string());
    // The first three are folders, the link among them. The rest follow by bytes: "." sorts before
    // letters, and "bad" before "beta". Each of the two invalid bytes becomes its own U+FFFD.
    std::vector<std::string> expect = {"link-to-dir", "locked", "Zeta", ".hidden", "Alpha",
                                       "bad\xEF\xBF\xBD\xEF\xBF\xBDname", "beta", "dangling"};
    EXPECT_EQ(names(l["entries"]), expect);

    std::map<std::string, Json> by_name;
    for (const auto& e : l["entries"]) by_name[e["name"]] = e;
    // Local entries carry null permissions even though the file has a mode; the size 5 is the
    // length of "12345".
    EXPECT_EQ(by_name["beta"].dump(), Json({{"name", "beta"}, {"path", path + "beta"}, {"isDir", false}, {"isSymlink", false},
                                            {"size", 5}, {"modified", 1}, {"permissions", nullptr}})
                                          .dump());
    EXPECT_EQ(by_name["Alpha"]["modified"], nullptr);
    EXPECT_EQ(by_name["link-to-dir"]["isDir"], true);
    EXPECT_EQ(by_name["link-to-dir"]["isSymlink"], true);
    // A link whose target is missing stays in the listing, marked as a link and not as a folder.
    EXPECT_EQ(by_name["dangling"]["isSymlink"], true);
    EXPECT_EQ(by_name["dangling"]["isDir"], false);
    EXPECT_EQ(by_name["locked"]["isDir"], true);
    EXPECT_EQ(by_name["Zeta"]["path"], path + "Zeta");
    EXPECT_EQ(by_name["bad\xEF\xBF\xBD\xEF\xBF\xBDname"]["path"], path + "bad\xEF\xBF\xBD\xEF\xBF\xBDname");
}

TEST_F(LocalList, Failures) {
    std::string missing = (dir / "missing").string();
    EXPECT_EQ(bridge.err("local_list", {{"path", missing}}), missing + ": No such file or directory (os error 2)");
    std::string plain = (dir / "beta").string();
    EXPECT_EQ(bridge.err("local_list", {{"path", plain}}), plain + ": Not a directory (os error 20)");
    std::string locked = (dir / "locked").string();
    // Root ignores the folder's mode of 0, so the refusal can be expected just for other users.
    if (::geteuid() != 0) {
        EXPECT_EQ(bridge.err("local_list", {{"path", locked}}), locked + ": Permission denied (os error 13)");
    } else {
        EXPECT_TRUE(bridge.ok("local_list", {{"path", locked}})["entries"].empty());  // root reads it anyway
    }
    EXPECT_EQ(bridge.err("local_list", {{"path", 3}}).rfind("invalid args", 0), 0u);
    // An empty folder gives an empty array, not null.
    Json empty = bridge.ok("local_list", {{"path", (dir / "Zeta").string()}});
    EXPECT_EQ(empty["entries"], Json::array());
    EXPECT_EQ(empty["parent"], dir.path().string());
    EXPECT_EQ(bridge.ok("local_list", {{"path", "/"}})["parent"], "/");
}

TEST(LocalHome, HomeOrEmpty) {
    InventoryBridge bridge(std::map<std::string, std::string>{{"HOME", "/srv/someone"}});
    // The answer is the text of HOME as handed to the bridge; the test creates no such folder.
    EXPECT_EQ(bridge.ok("local_home"), "/srv/someone");
}
