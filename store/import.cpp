/*
 * Turns an OpenSSH client config into host entries and adds imported hosts to the database.
 * Reading and storing are separate: read_ssh_config yields a plain list without touching the
 * database, and store_imported_hosts takes such a list, finds or makes the target group and merges
 * the hosts inside one transaction. The reader walks a file line by line, keeps one open entry at
 * a time, and follows includes only once the file itself is done. The merge records its outcome in
 * an ImportReport, which can be written out as JSON.
 */
#include "store/import.h"

#include "core/host_name.h"
#include "core/text.h"
#include "store/inventory.h"

#include <glob.h>
#include <pwd.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_set>

namespace vrlq::store {

namespace fs = std::filesystem;

Json ImportReport::to_json() const {
    Json j = Json::object();
    j["path"] = path;
    j["missing"] = missing;
    j["added"] = added;
    j["skipped"] = skipped;
    // Set before the loop so that the key holds an empty array when nothing was left out.
    j["left_out"] = Json::array();
    for (const auto& l : left_out) j["left_out"].push_back(Json{{"entry", l.entry}, {"reason", l.reason}});
    return j;
}

// If several groups share the name, the first one listed is used; a new group is made only when
// none matches exactly, case included.
std::int64_t find_or_create_import_group(Database& db, std::string_view name) {
    for (const GroupRow& g : list_groups(db))
        if (g.name == name) return g.id;
    return insert_group(db, std::nullopt, name, Profile{});
}

// Appends to report.left_out but overwrites the added and skipped counts, so a report describes
// one merge. A host with an unacceptable name counts as neither added nor skipped.
void merge_imported_hosts(Database& db, const std::vector<ImportedHost>& hosts, std::int64_t group_id,
                          ImportReport& report) {
    // What is stored before this import; hosts of the import itself are not compared.
    std::set<std::tuple<std::string, std::uint16_t, std::string>> stored;
    // The rows are temporary, so their strings are moved into the set. Label and group are not
    // part of the key: a host stored elsewhere under another label still counts as present.
    for (HostRow& h : list_hosts(db)) stored.emplace(std::move(h.hostname), h.port, std::move(h.username));
    std::int64_t added = 0, skipped = 0;
    for (const ImportedHost& h : hosts) {
        auto problem = shown_host_name_problem(h.hostname);
        if (!problem) problem = known_hosts_name_problem(h.hostname);
        if (problem) {
            report.left_out.push_back({h.label, *problem});
            continue;
        }
        if (stored.count({h.hostname, h.port, h.username})) {
            ++skipped;
            continue;
        }
        HostDraft d;
        d.group_id = group_id;
        d.label = h.label;
        d.hostname = h.hostname;
        d.port = h.port;
        d.username = h.username;
        d.protocol = h.protocol;
        insert_host(db, d, Profile{});
        ++added;
    }
    report.added = added;
    report.skipped = skipped;
}

void store_imported_hosts(Database& db, std::string_view group_name, const std::vector<ImportedHost>& hosts,
                          ImportReport& report) {
    // The group is looked up or created in the same transaction as the inserts, because its id is
    // what the new hosts are filed under.
    immediate_transaction(db, [&] {
        std::int64_t group = find_or_create_import_group(db, group_name);
        merge_imported_hosts(db, hosts, group, report);
    });
}

// Accepts decimal digits after at most one plus sign: "+22" gives 22, while "+", "++22" and "22a"
// give nothing.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so v is at most 65535 before the next step and v * 10 + 9
        // cannot overflow 32 bits. For "65536" the last step makes 6553 * 10 + 6 and is refused.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

// For messages and reports: a path that is not UTF-8 comes out altered, so the result may not open
// the same file.
std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

namespace {

// The files one Include word names, as OpenSSH reads them: "~/" (or "~user/") is a home
// directory, any other relative word lives in ~/.ssh, and the word is a glob(3) pattern; the
// matches come in byte order. Words that are not UTF-8 or name an unknown user give nothing.
std::vector<fs::path> resolve_include(std::string_view word, const fs::path& home) {
    // A home directory is a name, not a pattern.
    auto literal = [](std::string_view dir) {
        std::string out;
        for (char c : dir) {
            if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    };
    std::string pattern;
    if (word.front() == '~') {
        std::size_t slash = word.find('/');
        // "~bob/conf" has its slash at 4, so the user is "bob" and the rest "/conf". A bare "~"
        // leaves both empty and means the home directory itself.
        std::string user(word.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
        std::string_view rest = slash == std::string_view::npos ? std::string_view() : word.substr(slash);
        if (user.empty()) {
            pattern = literal(home.native()) + std::string(rest);
        } else {
            passwd entry{}, *found = nullptr;
            std::vector<char> buf(16384);
            // Zero with a null result means there is no such user, so both are checked. The
            // strings in entry point into buf, which must live until pw_dir has been copied.
            if (getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || !found) return {};
            pattern = literal(found->pw_dir) + std::string(rest);
        }
    } else if (word.front() == '/') {
        pattern = word;
    } else {
        pattern = literal((home / ".ssh").native()) + "/" + std::string(word);
    }
    if (!is_valid_utf8(pattern)) return {};
    // Zeroed so that globfree has a valid structure to release even when glob fails; the matches
    // are copied out before that.
    glob_t matches{};
    std::vector<fs::path> found;
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches) == 0)
        for (std::size_t i = 0; i < matches.gl_pathc; ++i) found.emplace_back(matches.gl_pathv[i]);
    ::globfree(&matches);
    // glob sorts by the locale's collation; OpenSSH, in the C locale, reads them in byte order.
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return found;
}

// Collects entries across one config and its includes. Labels and files already seen are shared by
// the nested parse calls, so use one reader per import: parse first, then take.
class SshConfigReader {
public:
    explicit SshConfigReader(const fs::path& home) : home_(home) {}

    // Reads one file and what it includes; throws Error when this file cannot be read.
    void parse(const fs::path& path, int depth) {
        if (depth > kMaxIncludeDepth) return;
        RegularFile file(path);
        // Marked before its includes are followed, which stops a file that includes itself,
        // directly or through others.
        if (!read_.insert(file.identity()).second) return;  // each file once, whatever its name
        std::string text = file.read_all(kMaxSshConfigBytes);
        if (utf8_lossy(text) != text) throw Error("the file is not UTF-8 text");

        std::vector<ImportedHost> entries;
        std::optional<ImportedHost> open;
        std::vector<std::string> includes;
        auto close = [&] {
            if (open) entries.push_back(std::move(*open));
            open.reset();
        };
        std::string_view rest = text;
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            line = trim_space(line.substr(0, line.find('#')));
            // The keyword ends at the first blank or equals sign, so "Port=2200", "Port 2200" and
            // "Port = 2200" all give the value "2200" once leading separators are stripped below.
            std::size_t cut = line.find_first_of("= \t");
            if (line.empty() || cut == 0) continue;
            std::string_view keyword = line.substr(0, cut);
            // A Match block holds for hosts the import cannot tell: it ends the open entry, and its
            // lines set nothing.
            if (ascii_iequals(keyword, "match")) {
                close();
                continue;
            }
            // A keyword without a value. Without this check, cut + 1 would wrap to 0 and the
            // keyword would be taken as its own value.
            if (cut == std::string_view::npos) continue;
            std::string_view value = line.substr(cut + 1);
            value.remove_prefix(std::min(value.find_first_not_of("= \t"), value.size()));
            value = trim_space(value);
            if (value.empty()) continue;
            std::vector<std::string_view> words = split_space(value);
            if (ascii_iequals(keyword, "host")) {
                // Closed before the words are looked at, so a Host line with patterns only leaves
                // no entry open and the settings under it are ignored.
                close();
                for (std::string_view w : words)
                    if (w.find_first_of("*?") == std::string_view::npos && w.front() != '!') {
                        // The first plain word names the entry: "Host *.lan web db" gives "web".
                        // It also serves as the address until a HostName line replaces it.
                        open = ImportedHost{std::string(w), std::string(w), {}, 22};
                        break;
                    }
            } else if (ascii_iequals(keyword, "include")) {
                for (std::string_view w : words) includes.emplace_back(w);
            } else if (!open) {
                continue;
            } else if (ascii_iequals(keyword, "hostname")) {
                open->hostname = words.front();
            } else if (ascii_iequals(keyword, "user")) {
                open->username = words.front();
            } else if (ascii_iequals(keyword, "port")) {
                // An unusable port leaves the entry's current one, 22 by default.
                if (auto port = parse_port(words.front())) open->port = *port;
            }
        }
        close();
        // Entries are handed over only after the whole file was read, and before its includes, so
        // on a shared label the including file wins.
        for (ImportedHost& e : entries)
            if (labels_.insert(e.label).second) hosts_.push_back(std::move(e));

        // Included files come after the whole of this one; those that cannot be read are left out.
        for (const std::string& word : includes)
            for (const fs::path& p : resolve_include(word, home_)) {
                try {
                    parse(p, depth + 1);
                } catch (const Error&) {
                }
            }
    }

    std::vector<ImportedHost> take() { return std::move(hosts_); }

private:
    // Held by reference: the path given to the constructor must outlive the reader.
    const fs::path& home_;
    std::vector<ImportedHost> hosts_;
    std::unordered_set<std::string> labels_;  // the first entry of each label wins
    std::set<std::pair<std::uint64_t, std::uint64_t>> read_;
};

}  // namespace

// Only a failure on the top file gets out, with its path put in front of the reason; failures in
// included files are swallowed inside parse.
std::vector<ImportedHost> read_ssh_config(const fs::path& config, const fs::path& home) {
    SshConfigReader reader(home);
    try {
        reader.parse(config, 0);
    } catch (const Error& e) {
        throw Error("cannot read `" + path_text(config) + "`: " + e.what());
    }
    return reader.take();
}

}  // namespace vrlq::store
