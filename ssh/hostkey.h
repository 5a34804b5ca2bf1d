#pragma once
// The known host keys of one session, read from the user's known_hosts file and then the
// system-wide ones (read, never written) when the session opens, and the question to the user about a key that is new or has changed. Lines are matched
// as OpenSSH matches them: hashed names (|1|salt|hash), comma lists with negation and the
// wildcards * and ?, ASCII case ignored; @revoked keys are refused and @cert-authority lines are
// never a host's own key.
#include "proto/prompts.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

namespace vrlq::ssh {

struct KnownHostKey {
    std::string host;  // as written in the file, or as the session names the server
    std::uint16_t port = 22;
    std::string key_type;  // e.g. "ssh-ed25519"
    auto operator<=>(const KnownHostKey&) const = default;
};

// What the file says about the key a server showed.
struct HostKeyVerdict {
    enum class Kind {
        Known,    // a line for this host holds this key
        New,      // no line names this host with a key of its own
        Changed,  // lines name this host, none with this key (whatever their key type)
        Revoked,  // an @revoked line for this host holds this key
    };
    Kind kind = Kind::New;
    std::size_t line = 0;        // Revoked: the line's number in the file (from 1)
    std::filesystem::path file = {};  // Revoked: the file that line is in
    bool operator==(const HostKeyVerdict&) const = default;
};

class KnownHosts {
public:
    explicit KnownHosts(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }

    // Judges `key_text` (base64 of the key blob) for a server reached as `host` on `port`.
    HostKeyVerdict judge(const std::string& host, std::uint16_t port, const std::string& key_text) const;
    // The key types stored for a host (no duplicates, in the file's order), so the key exchange
    // can ask for one of them first.
    std::vector<std::string> key_types_for(const std::string& host, std::uint16_t port) const;
    // Keeps the key for the rest of the session, and adds it to the file: the file is read again
    // as it is now, every line that is not the one being replaced stays byte for byte, and the
    // result goes through a temporary file and a rename (beside the link's target when the file is
    // a symlink). A host name known_hosts would read as a pattern is never written. None on
    // success, else why it failed.
    std::optional<std::string> store(const KnownHostKey& k, const std::string& key_text);

    // Reads the entries of the user's file text (used when the session opens).
    void read(std::string_view text);
    // Reads the entries of a system-wide file after the user's: matched the same way, never written.
    void read_system_file(const std::filesystem::path& file);

private:
    struct Entry {
        enum class Marker { None, Revoked, CertAuthority } marker = Marker::None;
        std::string hosts;  // the host field as written: a pattern list or one hashed name
        std::string key_type, key_text;
        std::size_t line = 0;  // 0 for keys stored during this session
        std::size_t file = 0;  // in files_: 0 the user's own
    };
    void read_entries(std::string_view text, std::size_t file);
    // Calls `visit` for every entry whose host field matches the server's name.
    template <class Visit> void for_host(const std::string& host, std::uint16_t port, Visit visit) const;

    std::filesystem::path path_;
    std::vector<std::filesystem::path> files_{path_};  // the user's, then the system-wide ones read
    mutable std::shared_mutex mu_;  // never held across file work or a wait
    std::vector<Entry> entries_;
};

// Whether a known_hosts host field names the server reached as `host` on `port`, as OpenSSH
// decides it: a hashed name compares HMAC-SHA1 digests, a pattern list matches when one pattern
// does and no negated one does.
bool host_field_matches(std::string_view field, const std::string& host, std::uint16_t port);

// Reads the file once; a missing or unreadable file gives an empty store with that path.
std::shared_ptr<KnownHosts> load_known_hosts(const std::filesystem::path& path);
// The user's ~/.ssh/known_hosts, then the system-wide files, read as each SSH session opens.
std::shared_ptr<KnownHosts> load_user_known_hosts();
// The system-wide files OpenSSH's client reads after the user's: /etc/ssh/ssh_known_hosts and
// ssh_known_hosts2. VRLQ_SYSTEM_KNOWN_HOSTS (paths separated by ':') names others instead, so that
// tests never touch the machine's own.
std::vector<std::filesystem::path> system_known_hosts_files();

// The host's name in known_hosts, as OpenSSH writes it: "[host]:port" for other ports, the bare
// host for 22; an IPv6 address written in brackets ("[::1]") is taken without them.
std::string host_pattern(const std::string& host, std::uint16_t port);

// The file as it should be after storing one key: lines kept byte for byte except a line that
// names only this host pattern with this key type (it is replaced), and the new line added at
// the end. `existing` is none when there is no file yet.
std::string known_hosts_with(const std::optional<std::string>& existing, const KnownHostKey& k, const std::string& key_text);

// How the user answered a host-key question.
struct HostKeyAnswer {
    bool accepted = false;
    std::optional<std::string> store_failure;  // accepted with store, but the file could not be written
};

// Asks the user and stores an accepted key when told to.
class HostKeyVerifier {
public:
    HostKeyVerifier(AskUser ask, std::shared_ptr<KnownHosts> known) : ask_(std::move(ask)), known_(std::move(known)) {}
    asio::awaitable<HostKeyAnswer> confirm_host_key(HostKeyPrompt prompt, std::string key_text);

private:
    AskUser ask_;
    std::shared_ptr<KnownHosts> known_;
};

}  // namespace vrlq::ssh
