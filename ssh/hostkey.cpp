#include "ssh/hostkey.h"

#include "core/error.h"
#include "core/host_name.h"
#include "core/json.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "core/user_paths.h"
#include "ssh/wire_reader.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace vrlq::ssh {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "# Written by Vorlantique - https://vorlantique.qarn.com\n";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ws(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_ws(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// OpenSSH's name of a server in known_hosts: the host for port 22, else "[host]:port"; ASCII
// letters in lower case (ssh lowers the name it is given before looking it up).
std::string lookup_name(const std::string& host, std::uint16_t port) {
    std::string name = host_pattern(host, port);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// "|1|salt|hash" compared with HMAC-SHA1 keyed with the salt over the name.
bool hashed_name_matches(std::string_view field, const std::string& name) {
    field.remove_prefix(3);
    auto bar = field.find('|');
    if (bar == std::string_view::npos) return false;
    auto salt = base64_decode(field.substr(0, bar));
    auto hash = base64_decode(field.substr(bar + 1));
    if (!salt || !hash || hash->size() != SHA_DIGEST_LENGTH) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()), reinterpret_cast<const unsigned char*>(name.data()),
              name.size(), digest, &len))
        return false;
    return len == hash->size() && CRYPTO_memcmp(digest, hash->data(), len) == 0;
}

// The key type written inside a key blob, empty when the text is not base64 of a blob.
std::string blob_key_type(std::string_view key_text) {
    auto blob = base64_decode(key_text);
    return blob ? std::string(key_type_in_blob(*blob)) : std::string();
}

// known_hosts is read whole; past this it is taken as no file of host keys.
constexpr std::size_t kMaxKnownHostsBytes = 64u << 20;

// The file's text; a FIFO, a device or a folder is refused (reading one could hold the thread
// for good).
std::string read_known_hosts(const fs::path& path) { return RegularFile(path).read_all(kMaxKnownHostsBytes); }

// Splits at LF, keeping each line's bytes (a CR included).
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::string error_text(int err) { return std::strerror(err); }

// Writes `text` beside `path` under a unique name, then renames it over `path`.
std::optional<std::string> replace_file(const fs::path& path, const std::string& text, mode_t mode) {
    std::string tmpl = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return "cannot create a temporary file in " + path.parent_path().string() + ": " + error_text(errno);
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return std::optional<std::string>(error_text(err));
    };
    if (fchmod(fd, mode) != 0) return fail(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return error_text(err);
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return error_text(err);
    }
    return std::nullopt;
}

}  // namespace

std::string host_pattern(const std::string& host, std::uint16_t port) {
    std::string name = bare_host(host);
    return port == 22 ? name : "[" + name + "]:" + std::to_string(port);
}

bool host_field_matches(std::string_view field, const std::string& host, std::uint16_t port) {
    const std::string name = lookup_name(host, port);
    if (field.starts_with("|1|")) return hashed_name_matches(field, name);
    bool matched = false;
    for (std::size_t start = 0;;) {
        auto comma = field.find(',', start);
        std::string pattern(field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        bool negated = !pattern.empty() && pattern[0] == '!';
        if (negated) pattern.erase(0, 1);
        for (auto& c : pattern) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (glob_matches(pattern, name)) {
            if (negated) return false;  // a negated pattern overrules every other
            matched = true;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return matched;
}

void KnownHosts::read(std::string_view text) { read_entries(text, 0); }

void KnownHosts::read_system_file(const fs::path& file) {
    std::string text;
    try {
        text = read_known_hosts(file);
    } catch (const Error&) {
        return;  // most machines have none
    }
    std::size_t index;
    {
        std::unique_lock lk(mu_);
        files_.push_back(file);
        index = files_.size() - 1;
    }
    read_entries(text, index);
}

void KnownHosts::read_entries(std::string_view text, std::size_t file) {
    std::unique_lock lk(mu_);
    std::size_t number = 0;
    for (auto line : lines_of(text)) {
        ++number;
        auto f = fields(line);
        if (f.empty() || f[0][0] == '#') continue;
        Entry e;
        e.line = number;
        e.file = file;
        if (f[0][0] == '@') {
            if (f[0] == "@revoked") e.marker = Entry::Marker::Revoked;
            else if (f[0] == "@cert-authority") e.marker = Entry::Marker::CertAuthority;
            else continue;  // a marker OpenSSH does not know: the line is skipped, as it does
            f.erase(f.begin());
        }
        if (f.size() < 3) continue;
        // A line whose key does not read as a key of its stated type is skipped, as OpenSSH does.
        if (blob_key_type(f[2]) != f[1]) continue;
        e.hosts = f[0];
        e.key_type = f[1];
        e.key_text = f[2];
        entries_.push_back(std::move(e));
    }
}

template <class Visit>
void KnownHosts::for_host(const std::string& host, std::uint16_t port, Visit visit) const {
    std::shared_lock lk(mu_);
    for (const auto& e : entries_)
        if (host_field_matches(e.hosts, host, port)) visit(e);
}

HostKeyVerdict KnownHosts::judge(const std::string& host, std::uint16_t port, const std::string& key_text) const {
    bool known = false, other_keys = false;
    std::optional<std::pair<std::size_t, std::size_t>> revoked;  // the line and its file
    for_host(host, port, [&](const Entry& e) {
        if (e.marker == Entry::Marker::Revoked) {
            if (e.key_text == key_text && !revoked) revoked.emplace(e.line, e.file);
        } else if (e.marker == Entry::Marker::None) {
            (e.key_text == key_text ? known : other_keys) = true;
        }
    });
    using K = HostKeyVerdict::Kind;
    if (revoked) {
        std::shared_lock lk(mu_);
        return {K::Revoked, revoked->first, files_[revoked->second]};
    }
    if (known) return {K::Known};
    return {other_keys ? K::Changed : K::New};
}

std::vector<std::string> KnownHosts::key_types_for(const std::string& host, std::uint16_t port) const {
    std::vector<std::string> types;
    for_host(host, port, [&](const Entry& e) {
        if (e.marker == Entry::Marker::None && std::find(types.begin(), types.end(), e.key_type) == types.end())
            types.push_back(e.key_type);
    });
    return types;
}

std::string known_hosts_with(const std::optional<std::string>& existing, const KnownHostKey& k, const std::string& key_text) {
    std::string out;
    const std::string pattern = host_pattern(k.host, k.port);
    if (!existing) {
        out = kHeader;
    } else {
        for (auto line : lines_of(*existing)) {
            auto f = fields(line);
            bool replaced = f.size() >= 3 && f[0] == pattern && f[1] == k.key_type;
            if (replaced) continue;
            out.append(line);
            out += '\n';
        }
    }
    out += pattern + " " + k.key_type + " " + key_text + "\n";
    return out;
}

std::optional<std::string> KnownHosts::store(const KnownHostKey& k, const std::string& key_text) {
    if (auto problem = known_hosts_name_problem(k.host)) return *problem;
    {
        std::unique_lock lk(mu_);
        entries_.push_back({Entry::Marker::None, host_pattern(k.host, k.port), k.key_type, key_text, 0, 0});
    }
    std::error_code ec;
    fs::path file = path_;
    // A symlinked file (dotfile managers make them) is written through to where it points, so
    // the link stays and the temporary file is made beside the real one.
    for (int hops = 0; fs::is_symlink(file, ec); ++hops) {
        if (hops == 40) return "cannot follow the links at " + path_.string() + ": too many levels";
        fs::path to = fs::read_symlink(file, ec);
        if (ec) return "cannot read the link " + file.string() + ": " + ec.message();
        file = to.is_absolute() ? to : file.parent_path() / to;
    }
    create_private_directories(file.parent_path(), ec);
    if (ec) return "cannot create " + file.parent_path().string() + ": " + ec.message();
    struct stat st {};
    mode_t mode = 0600;
    std::optional<std::string> existing;
    if (::stat(file.c_str(), &st) == 0) {
        // Only a regular file is replaced: a link to /dev/null (a way to keep no host keys), to
        // another device or to a FIFO stays as it is, and nothing is stored.
        if (!S_ISREG(st.st_mode)) return "`" + file.string() + "` is not a regular file";
        mode = st.st_mode & 07777;
        try {
            existing = read_known_hosts(file);
        } catch (const Error& e) {
            return "cannot read " + file.string() + ": " + e.what();  // never overwrite what we could not read
        }
    } else if (errno != ENOENT) {
        return "cannot read " + file.string() + ": " + error_text(errno);
    }
    auto failure = replace_file(file, known_hosts_with(existing, k, key_text), mode);
    if (failure) return "cannot write " + file.string() + ": " + *failure;
    return std::nullopt;
}

std::shared_ptr<KnownHosts> load_known_hosts(const fs::path& path) {
    auto known = std::make_shared<KnownHosts>(path);
    try {
        known->read(read_known_hosts(path));
    } catch (const Error&) {
        // missing, unreadable or not a regular file: no known keys
    }
    return known;
}

std::vector<fs::path> system_known_hosts_files() {
    const char* named = std::getenv("VRLQ_SYSTEM_KNOWN_HOSTS");
    if (!named) return {"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"};
    std::vector<fs::path> files;
    std::string_view rest = named;
    while (!rest.empty()) {
        auto colon = rest.find(':');
        if (colon != 0) files.emplace_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return files;
}

std::shared_ptr<KnownHosts> load_user_known_hosts() {
    auto home = home_dir();
    auto known = load_known_hosts(home ? *home / ".ssh" / "known_hosts" : fs::path(".ssh/known_hosts"));
    for (const auto& file : system_known_hosts_files()) known->read_system_file(file);
    return known;
}

asio::awaitable<HostKeyAnswer> HostKeyVerifier::confirm_host_key(HostKeyPrompt prompt, std::string key_text) {
    Prompt question = prompt::HostKey{prompt};
    auto response = co_await ask_(std::move(question));
    HostKeyAnswer answer;
    if (!response || response->kind != PromptResponse::Kind::AcceptHostKey) co_return answer;
    answer.accepted = true;
    if (response->store) answer.store_failure = known_->store({prompt.host, prompt.port, prompt.algorithm}, key_text);
    co_return answer;
}

}  // namespace vrlq::ssh
