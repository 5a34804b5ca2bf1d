/*
 * Turns directory entries, remote or local, into what a file pane needs: sorted order, paths,
 * parents and JSON. Remote entries are built one at a time from a server's name and attributes,
 * while the sort works in place on the whole vector. JSON comes out either as a tree of values or
 * as text written straight to a string, and both take each entry's fields from one shared
 * template. Nothing is kept between calls.
 */
#include "ssh/sftp/file_listing.h"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <numeric>

namespace vrlq::ssh {

namespace {

// FileEntry's keys in their order; `name` and `path` are copied or moved in by the caller.
template <class Entry>
Json entry_json(Entry&& e) {
    Json j = Json::object();
    // Forwarding `e` twice is sound because each line moves only the one member it names; the
    // fields read below are untouched.
    j["name"] = std::forward<Entry>(e).name;
    j["path"] = std::forward<Entry>(e).path;
    j["isDir"] = e.is_dir;
    j["isSymlink"] = e.is_symlink;
    j["size"] = e.size;
    j["modified"] = e.modified ? Json(*e.modified) : Json();
    j["permissions"] = e.permissions ? Json(*e.permissions) : Json();
    return j;
}

}  // namespace

Json to_json(const FileEntry& e) { return entry_json(e); }

Json to_json(const DirListing& l) {
    Json j = Json::object();
    j["path"] = l.path;
    j["parent"] = l.parent;
    Json entries = Json::array();
    for (const auto& e : l.entries) entries.push_back(to_json(e));
    j["entries"] = std::move(entries);
    return j;
}

// The keys are spelled out by hand here, so a field added to DirListing's to_json has to be added
// here too.
std::string to_json_text(DirListing&& l, std::size_t size) {
    std::string out;
    out.reserve(size);
    out += "{\"path\":";
    out += json_quote(l.path);
    out += ",\"parent\":";
    out += json_quote(l.parent);
    out += ",\"entries\":[";
    for (std::size_t i = 0; i < l.entries.size(); ++i) {
        if (i > 0) out += ',';
        out += json_text(entry_json(std::move(l.entries[i])));
    }
    out += "]}";
    // The entries have lost their names and paths by now; the caller is left with an empty list
    // instead of hollow entries.
    l.entries = {};
    return out;
}

std::string permissions_text(std::uint32_t mode) {
    std::string octal;
    // Digits come out lowest first and go in at the front: 0755 yields 5, 5, 7, so "755", padded
    // below to "0755". Mode 0 skips the loop and becomes "0000".
    for (std::uint32_t bits = mode & 07777; bits != 0; bits >>= 3) octal.insert(octal.begin(), char('0' + (bits & 7)));
    if (octal.size() < 4) octal.insert(0, 4 - octal.size(), '0');
    return octal;
}

namespace {

// ICU's case mapping for the root locale ("" in ICU's case-mapping calls): the same result
// whatever the user's language. Opened once per sort, not per name.
class LowerCaser {
public:
    LowerCaser() {
        UErrorCode status = U_ZERO_ERROR;
        map_ = ucasemap_open("", 0, &status);
        if (U_FAILURE(status)) map_ = nullptr;
    }
    ~LowerCaser() { ucasemap_close(map_); }
    // The destructor closes the map, so a copy would close it twice.
    LowerCaser(const LowerCaser&) = delete;
    LowerCaser& operator=(const LowerCaser&) = delete;

    std::string operator()(std::string_view name) const {
        // Lower-casing can lengthen a name: U+0130 takes two bytes, its mapping three. The spare
        // bytes let most such names fit at the first attempt.
        std::string out(name.size() + 8, '\0');
        for (int attempt = 0; attempt < 2 && map_; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            int32_t n = ucasemap_utf8ToLower(map_, out.data(), static_cast<int32_t>(out.size()), name.data(),
                                             static_cast<int32_t>(name.size()), &status);
            if (status == U_BUFFER_OVERFLOW_ERROR) {
                // On overflow ICU returns the length it needs, so the second attempt fits.
                out.resize(static_cast<std::size_t>(n));
                continue;
            }
            if (U_FAILURE(status)) break;
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
        // Names reach here as valid UTF-8; should ICU still fail, the name itself keeps the sort total.
        return std::string(name);
    }

private:
    UCaseMap* map_ = nullptr;
};

}  // namespace

std::string sort_key(std::string_view name) { return LowerCaser()(name); }

void sort_entries(std::vector<FileEntry>& entries) {
    LowerCaser lower;
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(lower(e.name));
    // Positions are sorted, not entries: keys[i] must go on belonging to entries[i] while the
    // comparison runs.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    // std::string compares bytes as unsigned char, which is UTF-8 byte order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
        return keys[a] < keys[b];
    });
    // Entry i takes the place of entry order[i], cycle by cycle: a large listing is not held twice.
    for (std::size_t start = 0; start < order.size(); ++start) {
        // Already in place, or put there by an earlier cycle.
        if (order[start] == start) continue;
        // With order {2, 0, 1}, entry 0 is set aside, slot 0 takes entry 2, slot 2 takes entry 1,
        // and slot 1, whose source is the start, gets the saved entry.
        FileEntry first = std::move(entries[start]);
        std::size_t at = start;
        while (order[at] != start) {
            std::size_t from = order[at];
            entries[at] = std::move(entries[from]);
            order[at] = at;
            at = from;
        }
        entries[at] = std::move(first);
        order[at] = at;
    }
}

namespace {

// The root comes back empty, so callers can add "/" and a name without doubling the slash.
std::string_view without_trailing_slashes(std::string_view p) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return p;
}

}  // namespace

std::optional<FileEntry> remote_entry(std::string_view dir, const sftp::NameEntry& entry) {
    const std::string& name = entry.filename;
    if (name == "." || name == "..") return std::nullopt;
    FileEntry e;
    e.name = name;
    if (!name.empty() && name.front() == '/') {
        e.path = name;
    } else {
        std::string_view base = without_trailing_slashes(dir);
        e.path = std::string(base) + "/" + name;
    }
    const sftp::Attrs& a = entry.attrs;
    // Without permissions the type is unknown too: the entry counts as neither directory nor link.
    if (a.permissions) {
        std::uint32_t type = *a.permissions & sftp::kModeTypeMask;
        e.is_dir = type == sftp::kModeDirectory;
        e.is_symlink = type == sftp::kModeSymlink;
        e.permissions = permissions_text(*a.permissions);
    }
    // A size the server left out shows as 0, just like an empty file.
    e.size = a.size.value_or(0);
    if (a.atime_mtime) e.modified = a.atime_mtime->second;
    return e;
}

std::string remote_parent(std::string_view path) {
    std::string_view p = without_trailing_slashes(path);
    std::size_t slash = p.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(p.substr(0, slash));
}

std::string local_child_path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    return path + std::string(name);
}

std::string local_parent(std::string_view path) {
    // Trailing separators and "." components are not components.
    std::string_view p = path;
    // Dropping one ending can expose another, so it repeats until nothing changes: "/srv/a/./"
    // becomes "/srv/a/", then "/srv/a".
    for (;;) {
        std::string_view before = p;
        while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
        if (p == ".") p = {};
        else if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") p.remove_suffix(1);
        if (p == before) break;
    }
    if (p.empty() || p == "/") return std::string(path);
    std::size_t slash = p.rfind('/');
    // A bare name such as "docs" lies in the directory written "", from which local_child_path
    // gives "docs" again.
    if (slash == std::string_view::npos) return "";
    std::string_view parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    // For "/srv" nothing is left before the slash, which means the root.
    return parent.empty() ? "/" : std::string(parent);
}

}  // namespace vrlq::ssh
