#include "store/import.h"

#include "core/host_name.h"
#include "core/text.h"
#include "store/inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    j["left_out"] = Json::array();
    for (const auto& l : left_out) j["left_out"].push_back(Json{{"entry", l.entry}, {"reason", l.reason}});
    return j;
}

std::int64_t find_or_create_import_group(Database& db, std::string_view name) {
    for (const GroupRow& g : list_groups(db))
        if (g.name == name) return g.id;
    return insert_group(db, std::nullopt, name, Profile{});
}

void merge_imported_hosts(Database& db, const std::vector<ImportedHost>& hosts, std::int64_t group_id,
                          ImportReport& report) {
    // What is stored before this import; hosts of the import itself are not compared.
    std::set<std::tuple<std::string, std::uint16_t, std::string>> stored;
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
        insert_host(db, d, Profile{});
        ++added;
    }
    report.added = added;
    report.skipped = skipped;
}

void store_imported_hosts(Database& db, std::string_view group_name, const std::vector<ImportedHost>& hosts,
                          ImportReport& report) {
    immediate_transaction(db, [&] {
        std::int64_t group = find_or_create_import_group(db, group_name);
        merge_imported_hosts(db, hosts, group, report);
    });
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

RegularFile::RegularFile(const fs::path& p) {
    // Non-blocking, so that a FIFO put where a file belongs cannot hold the import.
    fd_ = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) throw Error(os_error_text(errno));
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        int err = errno;
        ::close(fd_);
        throw Error(os_error_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw Error(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file");
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    size_ = static_cast<std::uint64_t>(st.st_size);
}

RegularFile::~RegularFile() { ::close(fd_); }

std::string RegularFile::read_all(std::size_t limit) {
    if (size_ > limit) throw Error("larger than " + std::to_string(limit >> 20) + " MiB");
    std::string out(size_, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(os_error_text(errno));
        if (n == 0) break;  // shortened while we read
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The files one Include word names, in the order they are read.
std::vector<fs::path> resolve_include(std::string_view word, const fs::path& dir, const fs::path& home) {
    fs::path p;
    if (word.size() > 1 && word.substr(0, 2) == "~/") p = home / word.substr(2);
    else if (word.front() == '/') p = word;
    else p = dir / word;
    const std::string& text = p.native();
    if (utf8_lossy(text) != text) return {};
    if (text.back() != '*') {
        if (is_file(p)) return {p};
        return {};
    }
    // A trailing asterisk: every regular file of that directory whose path begins with the rest.
    std::string_view prefix(text.data(), text.size() - 1);
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        if (std::string_view(entry.native()).substr(0, prefix.size()) == prefix && is_file(entry)) found.push_back(entry);
    }
    if (ec) return {};
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return found;
}

class SshConfigReader {
public:
    explicit SshConfigReader(const fs::path& home) : home_(home) {}

    // Reads one file and what it includes; throws Error when this file cannot be read.
    void parse(const fs::path& path, int depth) {
        if (depth > kMaxIncludeDepth) return;
        RegularFile file(path);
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
            std::size_t cut = line.find_first_of("= \t");
            if (line.empty() || cut == std::string_view::npos || cut == 0) continue;
            std::string_view keyword = line.substr(0, cut);
            std::string_view value = line.substr(cut + 1);
            value.remove_prefix(std::min(value.find_first_not_of("= \t"), value.size()));
            value = trim_space(value);
            if (value.empty()) continue;
            std::vector<std::string_view> words = split_space(value);
            if (ascii_iequals(keyword, "host")) {
                close();
                for (std::string_view w : words)
                    if (w.find_first_of("*?") == std::string_view::npos && w.front() != '!') {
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
                if (auto port = parse_port(words.front())) open->port = *port;
            }
        }
        close();
        for (ImportedHost& e : entries)
            if (labels_.insert(e.label).second) hosts_.push_back(std::move(e));

        // Included files come after the whole of this one; those that cannot be read are left out.
        fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
        for (const std::string& word : includes)
            for (const fs::path& p : resolve_include(word, dir, home_)) {
                try {
                    parse(p, depth + 1);
                } catch (const Error&) {
                }
            }
    }

    std::vector<ImportedHost> take() { return std::move(hosts_); }

private:
    const fs::path& home_;
    std::vector<ImportedHost> hosts_;
    std::unordered_set<std::string> labels_;  // the first entry of each label wins
    std::set<std::pair<std::uint64_t, std::uint64_t>> read_;
};

}  // namespace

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
