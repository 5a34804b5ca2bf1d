#include "ssh/hostkey.h"

#include "core/user_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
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

// One host pattern of a line: "[host]:port" or a bare host on port 22.
std::pair<std::string, std::uint16_t> read_pattern(std::string_view p) {
    if (!p.empty() && p[0] == '[') {
        auto close = p.find("]:", 1);
        if (close != std::string_view::npos) {
            std::string host(p.substr(1, close - 1));
            auto digits = p.substr(close + 2);
            if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
            std::uint16_t port = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
            bool ok = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
            return {host, ok ? port : std::uint16_t(22)};
        }
    }
    return {std::string(p), 22};
}

std::optional<std::string> read_file(const fs::path& path, std::string* error = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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
    int fd = mkstemp(tmpl.data());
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
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

void KnownHosts::read(std::string_view text) {
    std::unique_lock lk(mu_);
    for (auto line : lines_of(text)) {
        auto f = fields(line);
        if (f.empty() || f[0][0] == '#' || f.size() < 3) continue;
        std::string_view hosts = f[0];
        std::size_t start = 0;
        for (;;) {
            auto comma = hosts.find(',', start);
            auto piece = hosts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            auto [host, port] = read_pattern(piece);
            entries_[{host, port, std::string(f[1])}] = std::string(f[2]);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
}

std::optional<std::string> KnownHosts::find(const KnownHostKey& k) const {
    std::shared_lock lk(mu_);
    auto it = entries_.find(k);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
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
    {
        std::unique_lock lk(mu_);
        entries_[k] = key_text;
    }
    std::error_code ec;
    create_private_directories(path_.parent_path(), ec);
    if (ec) return "cannot create " + path_.parent_path().string() + ": " + ec.message();
    struct stat st {};
    mode_t mode = 0600;
    std::optional<std::string> existing;
    if (::stat(path_.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        std::string err;
        existing = read_file(path_, &err);
        if (!existing) return "cannot read " + path_.string() + ": " + err;  // never overwrite what we could not read
    } else if (errno != ENOENT) {
        return "cannot read " + path_.string() + ": " + error_text(errno);
    }
    auto failure = replace_file(path_, known_hosts_with(existing, k, key_text), mode);
    if (failure) return "cannot write " + path_.string() + ": " + *failure;
    return std::nullopt;
}

std::shared_ptr<KnownHosts> load_known_hosts(const fs::path& path) {
    auto known = std::make_shared<KnownHosts>(path);
    if (auto text = read_file(path)) known->read(*text);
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
