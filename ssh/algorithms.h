#pragma once
// The SSH settings of a session turned into what libssh and the server understand: algorithm
// preference lists through fixed alias tables, keepalive, compression and rekey limits, and the
// terminal modes. Both readers are forgiving: a word they do not know is reported, never fatal.
#include "proto/notice.h"
#include "proto/profile.h"
#include "proto/session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrlq::ssh {

struct UnknownAlgorithm {
    std::string word;
    std::string kind;  // "cipher", "key exchange" or "host key"
};

struct AliasRow {
    std::string_view word;
    std::string_view name;
};

// The lists libssh gets; an empty list keeps libssh's own default of that kind.
struct ClientConfig {
    std::uint64_t keepalive_secs = 0;  // 0: none
    std::string compression;           // empty: libssh's default
    std::vector<std::string> ciphers, kex, host_keys;
    std::uint32_t rekey_time_secs = 0;  // 0: never (libssh's "no time limit")
    std::uint64_t rekey_data_bytes = 0;
};

struct ResolvedList {
    std::vector<std::string> names;
    std::vector<UnknownAlgorithm> unknown;
};

// Words split at commas and white space; each looked up without regard to ASCII case; duplicates
// dropped; words this libssh cannot negotiate are reported as unknown too.
ResolvedList resolve_preference_list(std::string_view text, const std::vector<AliasRow>& table, std::string_view kind);

const std::vector<AliasRow>& cipher_aliases();
const std::vector<AliasRow>& kex_aliases();
const std::vector<AliasRow>& host_key_aliases();

// The unknown words come in the order cipher, key exchange, host key, each as written.
std::pair<ClientConfig, std::vector<UnknownAlgorithm>> build_client_config(const ResolvedProfile& s);

// libssh 0.10's own host-key algorithms in its order (certificates left out: none are trusted).
const std::vector<std::string>& libssh_default_host_keys();

// `configured` host-key algorithms (empty: libssh's default) reordered so those of `stored_types`
// (key types as known_hosts names them) come first; a stored type the list lacks is put in front
// too when this client can negotiate it (RSA keys by their SHA-2 signature algorithms). With
// nothing stored the list is returned as it was. libssh offers the list in the order given.
std::vector<std::string> host_keys_preferring(const std::vector<std::string>& configured,
                                              const std::vector<std::string>& stored_types);

// Rekey time in seconds, clamped to what libssh accepts (it counts milliseconds in 32 bits).
std::uint32_t rekey_time_secs(std::uint32_t minutes);
// "[ssh] unknown {kind} `{word}` in the settings — ignored"
std::string unknown_algorithm_notice(const UnknownAlgorithm& u);

struct TerminalMode {
    std::uint8_t opcode;
    std::uint32_t value;
    bool operator==(const TerminalMode&) const = default;
};
struct ParsedModes {
    std::vector<TerminalMode> modes;
    std::vector<std::string> unrecognised;
};
ParsedModes parse_terminal_modes(std::string_view text);
// "[ssh] unknown terminal mode `{item}` — ignored"
std::string unknown_mode_notice(const std::string& item);

using vrlq::notice_bytes;
using vrlq::NoticeColour;

}  // namespace vrlq::ssh
