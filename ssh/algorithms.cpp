#include "ssh/algorithms.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace vrlq::ssh {

namespace {

// Methods in the tables that libssh 0.10 cannot negotiate: offering them would fail the handshake.
constexpr std::array<std::string_view, 1> kUnsupported = {"mlkem768x25519-sha256"};

constexpr std::uint64_t kMebibyte = 1048576;
constexpr std::uint32_t kLibsshMaxRekeySecs = std::numeric_limits<std::uint32_t>::max() / 1000;

// Pieces between any of `separators`, trimmed, empty ones skipped.
std::vector<std::string_view> split_items(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
            auto piece = trim_ascii_space(text.substr(start, i - start));
            if (!piece.empty()) out.push_back(piece);
            start = i + 1;
        }
    }
    return out;
}

struct ModeName {
    std::string_view name;
    std::uint8_t opcode;
};
constexpr ModeName kTerminalModes[] = {
    {"VINTR", 1},    {"VQUIT", 2},    {"VERASE", 3},   {"VKILL", 4},    {"VEOF", 5},     {"VEOL", 6},
    {"VEOL2", 7},    {"VSTART", 8},   {"VSTOP", 9},    {"VSUSP", 10},   {"VDSUSP", 11},  {"VREPRINT", 12},
    {"VWERASE", 13}, {"VLNEXT", 14},  {"VFLUSH", 15},  {"VSWTCH", 16},  {"VSTATUS", 17}, {"VDISCARD", 18},
    {"IGNPAR", 30},  {"PARMRK", 31},  {"INPCK", 32},   {"ISTRIP", 33},  {"INLCR", 34},   {"IGNCR", 35},
    {"ICRNL", 36},   {"IUCLC", 37},   {"IXON", 38},    {"IXANY", 39},   {"IXOFF", 40},   {"IMAXBEL", 41},
    {"IUTF8", 42},   {"ISIG", 50},    {"ICANON", 51},  {"XCASE", 52},   {"ECHO", 53},    {"ECHOE", 54},
    {"ECHOK", 55},   {"ECHONL", 56},  {"NOFLSH", 57},  {"TOSTOP", 58},  {"IEXTEN", 59},  {"ECHOCTL", 60},
    {"ECHOKE", 61},
};

std::optional<std::uint32_t> mode_value(std::string_view v) {
    if (!v.empty() && v[0] == '^') {
        if (v.size() != 2) return std::nullopt;
        char c = v[1];
        if (c >= 'A' && c <= 'Z') return c - 'A' + 1;
        if (c >= 'a' && c <= 'z') return c - 'a' + 1;
        switch (c) {
            case '[': return 27;
            case '\\': return 28;
            case ']': return 29;
            case '^': return 30;
            case '_': return 31;
            case '?': return 127;
            default: return std::nullopt;
        }
    }
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint32_t out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return out;
}

}  // namespace

const std::vector<AliasRow>& cipher_aliases() {
    static const std::vector<AliasRow> t = {
        {"aes256-gcm", "aes256-gcm@openssh.com"},
        {"aes256-gcm@openssh.com", "aes256-gcm@openssh.com"},
        {"aes128-gcm", "aes128-gcm@openssh.com"},
        {"aes128-gcm@openssh.com", "aes128-gcm@openssh.com"},
        {"chacha20-poly1305", "chacha20-poly1305@openssh.com"},
        {"chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com"},
        {"aes256-ctr", "aes256-ctr"},
        {"aes192-ctr", "aes192-ctr"},
        {"aes128-ctr", "aes128-ctr"},
        {"aes256-cbc", "aes256-cbc"},
        {"aes192-cbc", "aes192-cbc"},
        {"aes128-cbc", "aes128-cbc"},
        {"3des-cbc", "3des-cbc"},
    };
    return t;
}

const std::vector<AliasRow>& kex_aliases() {
    static const std::vector<AliasRow> t = {
        {"mlkem768x25519", "mlkem768x25519-sha256"},
        {"mlkem768x25519-sha256", "mlkem768x25519-sha256"},
        {"curve25519", "curve25519-sha256"},
        {"curve25519-sha256", "curve25519-sha256"},
        {"curve25519-sha256@libssh.org", "curve25519-sha256@libssh.org"},
        {"ecdh", "ecdh-sha2-nistp256"},
        {"ecdh-sha2-nistp256", "ecdh-sha2-nistp256"},
        {"ecdh-sha2-nistp384", "ecdh-sha2-nistp384"},
        {"ecdh-sha2-nistp521", "ecdh-sha2-nistp521"},
        {"dh-group-exchange", "diffie-hellman-group-exchange-sha256"},
        {"diffie-hellman-group-exchange-sha256", "diffie-hellman-group-exchange-sha256"},
        {"diffie-hellman-group-exchange-sha1", "diffie-hellman-group-exchange-sha1"},
        {"dh-group18", "diffie-hellman-group18-sha512"},
        {"dh-group16", "diffie-hellman-group16-sha512"},
        {"diffie-hellman-group16-sha512", "diffie-hellman-group16-sha512"},
        {"dh-group14", "diffie-hellman-group14-sha256"},
        {"diffie-hellman-group14-sha256", "diffie-hellman-group14-sha256"},
        {"diffie-hellman-group14-sha1", "diffie-hellman-group14-sha1"},
    };
    return t;
}

const std::vector<AliasRow>& host_key_aliases() {
    static const std::vector<AliasRow> t = {
        {"ed25519", "ssh-ed25519"},
        {"ssh-ed25519", "ssh-ed25519"},
        {"ecdsa", "ecdsa-sha2-nistp256"},
        {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
        {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
        {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
        {"rsa", "rsa-sha2-512"},
        {"rsa-sha2-512", "rsa-sha2-512"},
        {"rsa-sha2-256", "rsa-sha2-256"},
        {"ssh-rsa", "ssh-rsa"},
    };
    return t;
}

ResolvedList resolve_preference_list(std::string_view text, const std::vector<AliasRow>& table, std::string_view kind) {
    ResolvedList out;
    for (auto piece : split_items(text, ", \t\n")) {
        auto row = std::find_if(table.begin(), table.end(), [&](const AliasRow& r) { return ascii_iequals(r.word, piece); });
        bool usable = row != table.end() &&
                      std::find(kUnsupported.begin(), kUnsupported.end(), row->name) == kUnsupported.end();
        if (!usable) {
            out.unknown.push_back({std::string(piece), std::string(kind)});
            continue;
        }
        if (std::find(out.names.begin(), out.names.end(), row->name) == out.names.end()) out.names.emplace_back(row->name);
    }
    return out;
}

std::vector<std::string> host_keys_preferring(const std::vector<std::string>& configured,
                                              const std::vector<std::string>& stored_types) {
    if (configured.empty() || stored_types.empty()) return configured;
    std::vector<std::string> wanted;  // the algorithms of the stored types
    for (const auto& type : stored_types) {
        if (type == "ssh-rsa") {
            for (const char* a : {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"})
                if (a != type || std::find(configured.begin(), configured.end(), a) != configured.end()) wanted.emplace_back(a);
            continue;
        }
        bool negotiable = std::any_of(host_key_aliases().begin(), host_key_aliases().end(),
                                      [&](const AliasRow& r) { return r.name == type; });
        if (negotiable) wanted.push_back(type);
    }
    std::vector<std::string> out;
    auto add = [&out](const std::string& a) {
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    };
    // Stored types in the configured order first, then stored types the list lacks, then the rest.
    for (const auto& a : configured)
        if (std::find(wanted.begin(), wanted.end(), a) != wanted.end()) add(a);
    for (const auto& a : wanted) add(a);
    for (const auto& a : configured) add(a);
    return out;
}

std::uint32_t rekey_time_secs(std::uint32_t minutes) {
    std::uint64_t secs = std::uint64_t(minutes) * 60;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(secs, kLibsshMaxRekeySecs));
}

std::pair<ClientConfig, std::vector<UnknownAlgorithm>> build_client_config(const ResolvedProfile& s) {
    ClientConfig c;
    c.keepalive_secs = s.keepalive_secs;
    if (s.compression) c.compression = "zlib@openssh.com,zlib,none";
    c.rekey_time_secs = rekey_time_secs(s.rekey_time_mins);
    c.rekey_data_bytes = s.rekey_data_mb == 0 ? std::numeric_limits<std::uint64_t>::max() : s.rekey_data_mb * kMebibyte;
    std::vector<UnknownAlgorithm> unknown;
    auto take = [&](std::vector<std::string>& into, std::string_view text, const std::vector<AliasRow>& t, std::string_view kind) {
        auto r = resolve_preference_list(text, t, kind);
        into = std::move(r.names);
        unknown.insert(unknown.end(), r.unknown.begin(), r.unknown.end());
    };
    take(c.ciphers, s.cipher_preference, cipher_aliases(), "cipher");
    take(c.kex, s.kex_preference, kex_aliases(), "key exchange");
    take(c.host_keys, s.hostkey_preference, host_key_aliases(), "host key");
    return {std::move(c), std::move(unknown)};
}

std::string unknown_algorithm_notice(const UnknownAlgorithm& u) {
    return "[ssh] unknown " + u.kind + " `" + u.word + "` in the settings \u2014 ignored";
}

ParsedModes parse_terminal_modes(std::string_view text) {
    ParsedModes out;
    for (auto item : split_items(text, ",;\n")) {
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            out.unrecognised.emplace_back(item);
            continue;
        }
        auto name = trim_ascii_space(item.substr(0, eq));
        auto value = trim_ascii_space(item.substr(eq + 1));
        auto row = std::find_if(std::begin(kTerminalModes), std::end(kTerminalModes),
                                [&](const ModeName& m) { return ascii_iequals(m.name, name); });
        if (row == std::end(kTerminalModes)) {
            out.unrecognised.emplace_back(name);
            continue;
        }
        auto v = mode_value(value);
        if (!v) {
            out.unrecognised.emplace_back(item);
            continue;
        }
        out.modes.push_back({row->opcode, *v});
    }
    return out;
}

std::string unknown_mode_notice(const std::string& item) {
    return "[ssh] unknown terminal mode `" + item + "` \u2014 ignored";
}

}  // namespace vrlq::ssh
