#pragma once
// Bringing hosts in from other programs' files: what the importers find, how it joins the host
// tree, and the reader of the OpenSSH client configuration. The PuTTY reader is store/putty.h.
#include "core/json.h"
#include "core/regular_file.h"
#include "store/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrlq::store {

// One host found by an importer.
struct ImportedHost {
    std::string label;
    std::string hostname;
    std::string username;  // empty when none
    std::uint16_t port = 22;
    std::string protocol = "ssh";  // "ssh", "telnet" or "raw"
};

// The reply of both import commands.
struct ImportReport {
    std::string path;      // where the importer looked, as shown to the user
    bool missing = false;  // the source does not exist: nothing was read or changed
    std::int64_t added = 0;
    std::int64_t skipped = 0;
    struct LeftOut {
        std::string entry;   // the entry's label as the source names it
        std::string reason;  // a sentence
    };
    std::vector<LeftOut> left_out;  // entries that could not become hosts, and why

    Json to_json() const;  // {"path", "missing", "added", "skipped", "left_out": [{"entry", "reason"}]}
};

// The first group of that name (byte for byte, at any depth), else a new top-level group.
std::int64_t find_or_create_import_group(Database& db, std::string_view name);

// Inserts every host unless a stored host (any group, any protocol) has the same hostname, port
// and username; hosts of one import are not compared with each other. A host whose name holds a
// bidirectional control or cannot stand in known_hosts is left out, with the reason. Fills report.added, skipped and left_out.
void merge_imported_hosts(Database& db, const std::vector<ImportedHost>& hosts, std::int64_t group_id,
                          ImportReport& report);

// The group lookup and the merge as one immediate transaction: a failure part-way adds nothing.
// Fills report.added, skipped and left_out.
void store_imported_hosts(Database& db, std::string_view group_name, const std::vector<ImportedHost>& hosts,
                          ImportReport& report);

// A port written as decimal digits with an optional leading "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// A path as text for the user: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

inline constexpr std::size_t kMaxSshConfigBytes = 16u << 20;
// Included files are read at most this many levels below the top file.
inline constexpr int kMaxIncludeDepth = 8;

// The Host entries of an OpenSSH client configuration and the files it includes. A Match line
// closes the open entry, and the lines of its block set nothing. Include words are glob(3)
// patterns; "~/" is `home`, and a relative word is read in `home`/.ssh, as OpenSSH does. Throws
// Error when the top file cannot be read or is not UTF-8 text; included files that cannot be read
// are left out.
std::vector<ImportedHost> read_ssh_config(const std::filesystem::path& config, const std::filesystem::path& home);

}  // namespace vrlq::store
