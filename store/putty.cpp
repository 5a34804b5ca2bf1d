/*
 * Turns saved PuTTY session files into hosts for the importer. read_putty_sessions lists a folder
 * and has each file split into key and value pairs; putty_session_to_host then looks up the few
 * keys it needs and yields a host, a reason for leaving the session out, or neither. The pairs
 * stay unjudged until that second step.
 */
#include "store/putty.h"

#include "core/text.h"

#include <algorithm>

namespace vrlq::store {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> parse_putty_session(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> values;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Only the first "=" splits, so "Key=a=b" gives the value "a=b".
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        values.emplace_back(utf8_lossy(line.substr(0, eq)), utf8_lossy(line.substr(eq + 1)));
    }
    return values;
}

namespace {

// Returns a pointer into `s`, so the session must outlive it. Null means the key is absent, which
// differs from a key with an empty value.
const std::string* find_value(const PuttySession& s, std::string_view name) {
    for (const auto& [key, value] : s.values)
        if (ascii_iequals(key, name)) return &value;
    return nullptr;
}

}  // namespace

std::optional<std::vector<PuttySession>> read_putty_sessions(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // None means the folder could not be opened; a folder without usable files gives an empty list
    // instead.
    if (ec) return std::nullopt;
    std::vector<fs::path> files;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
    std::sort(files.begin(), files.end());  // the directory's own order is arbitrary
    std::vector<PuttySession> sessions;
    for (const fs::path& p : files) {
        try {
            RegularFile f(p);
            sessions.push_back({p.filename().native(), parse_putty_session(f.read_all(kMaxPuttySessionBytes))});
        } catch (const Error&) {
            // A folder, a link to nothing, an unreadable or oversized file: not a session.
        }
    }
    return sessions;
}

std::string putty_session_label(std::string_view name) { return utf8_lossy(percent_decode(name)); }

std::optional<ImportedHost> putty_session_to_host(const PuttySession& s, std::vector<ImportReport::LeftOut>& left_out) {
    std::string label = putty_session_label(s.file_name);
    // The protocol is judged before the host name because a serial session has no need of one and
    // would otherwise vanish without a reason.
    const std::string* protocol_value = find_value(s, "Protocol");
    std::string_view protocol = protocol_value ? trim_space(*protocol_value) : std::string_view();
    if (protocol.empty()) protocol = "ssh";  // PuTTY's own default
    if (ascii_iequals(protocol, "serial")) {
        const std::string* line = find_value(s, "SerialLine");
        std::string port = line && !trim_space(*line).empty() ? " `" + std::string(trim_space(*line)) + "`" : "";
        left_out.push_back({label, "serial sessions are not imported \u2014 add the port" + port + " as a serial host"});
        return std::nullopt;
    }
    const std::string* host_value = find_value(s, "HostName");
    if (!host_value) return std::nullopt;
    std::string_view host = trim_space(*host_value);
    ImportedHost h;
    // The last "@" splits, so "a@b@host" gives the user "a@b". A user found here wins, and
    // UserName is not consulted.
    if (std::size_t at = host.rfind('@'); at != std::string_view::npos) {
        h.username = host.substr(0, at);
        h.hostname = host.substr(at + 1);
    } else {
        h.hostname = host;
        if (const std::string* user = find_value(s, "UserName")) h.username = trim_space(*user);
    }
    // "alice@" names a user but no host: nothing to connect to.
    if (h.hostname.empty()) return std::nullopt;
    // `label` is moved from here on, so the messages below use h.label.
    h.label = std::move(label);
    // PuTTY's words for the protocols this program speaks too, with the port each has by default.
    struct Known {
        const char* word;
        std::optional<std::uint16_t> default_port;
    };
    static constexpr Known kKnown[] = {{"ssh", 22}, {"telnet", 23}, {"raw", std::nullopt}};
    const Known* known = nullptr;
    for (const Known& k : kKnown)
        if (ascii_iequals(protocol, k.word)) known = &k;
    if (!known) {
        left_out.push_back({h.label, "the protocol `" + std::string(protocol) + "` is not one this program speaks"});
        return std::nullopt;
    }
    // Stores the table's lower-case word, so "SSH" in the file becomes "ssh".
    h.protocol = known->word;
    const std::string* port_value = find_value(s, "PortNumber");
    // An unusable port counts as absent: "70000" falls back to 22 for ssh and 23 for telnet. Raw
    // has no default, so there the session is left out.
    std::optional<std::uint16_t> port = port_value ? parse_port(trim_space(*port_value)) : std::nullopt;
    if (!port) port = known->default_port;
    if (!port) {
        left_out.push_back({h.label, "the session names no port"});
        return std::nullopt;
    }
    h.port = *port;
    return h;
}

}  // namespace vrlq::store
