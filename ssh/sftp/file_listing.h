#pragma once
// One directory listing as both file panes show it: the entries, how they sort and how paths and
// parents are written. Remote entries come from SFTP NAME replies, local ones from app/files.
#include "core/json.h"
#include "ssh/sftp/sftp_packets.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrlq::ssh {

struct FileEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    bool is_symlink = false;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> modified;  // Unix seconds
    std::optional<std::string> permissions;  // "0755"; none when not known
};

struct DirListing {
    std::string path;    // as the caller gave it
    std::string parent;
    std::vector<FileEntry> entries;
};

Json to_json(const FileEntry& e);
Json to_json(const DirListing& l);
// The JSON text of to_json, written entry by entry without a tree of values (which takes several
// times the text), taking the entries' names and paths over; `size`, the length the text will
// have when known, is reserved at once.
std::string to_json_text(DirListing&& l, std::size_t size = 0);

// The permission bits (mode & 07777) as at least four octal digits: "0755", "4755".
std::string permissions_text(std::uint32_t mode);

// The lower-case form the sort compares: Unicode's full lower-case mapping of the root locale
// (U+0130 becomes "i" + U+0307; capital sigma becomes final sigma at the end of a word).
std::string sort_key(std::string_view utf8_name);

// Directories first, then lower-case names as UTF-8 bytes; equal keys keep their read order.
void sort_entries(std::vector<FileEntry>& entries);

// A server's entry of the listed directory `dir` (as the caller gave it); none for "." and "..".
std::optional<FileEntry> remote_entry(std::string_view dir, const sftp::NameEntry& entry);
// The directory above a remote path: "/srv/data/" gives "/srv"; the root, "" and "docs" give "/".
std::string remote_parent(std::string_view path);

// A local directory's entry path: the listed path, a slash unless it is empty or ends in one, the name.
std::string local_child_path(std::string_view dir, std::string_view name);
// The directory above a local path; a path with no parent ("/", "") is its own parent.
std::string local_parent(std::string_view path);

}  // namespace vrlq::ssh
