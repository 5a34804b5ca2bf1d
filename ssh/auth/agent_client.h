#pragma once
// The SSH agent as a login uses it: found through SSH_AUTH_SOCK (a Unix socket), asked for its
// identities (messages 11/12) and for signatures (13/14). Replies are read defensively: one reply
// is at most kAgentMaxReply bytes, and a blob that libssh cannot read fails the whole list.
#include "core/error.h"

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrlq::ssh {

inline constexpr std::string_view kAgentLabel = "SSH_AUTH_SOCK";  // how the agent is named in messages
inline constexpr std::size_t kAgentMaxReply = 262144;
inline constexpr int kAgentTimeoutSeconds = 30;  // a hung agent must not hold a login forever

// The agent's failures, each with its one sentence.
class AgentError : public Error {
public:
    static AgentError not_running();
    static AgentError cannot_open(std::string_view path, std::string_view why);
    static AgentError cannot_list(std::string_view why);
    static AgentError no_keys();
    static AgentError cannot_sign(std::string_view why);
    static AgentError all_rejected(std::size_t count);

private:
    using Error::Error;
};

struct SshKeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SshKeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

struct AgentIdentity {
    std::vector<std::uint8_t> blob;  // as the agent sent it; the sign request names the key by it
    std::string comment;
    bool certificate = false;
    SshKeyPtr key;  // the public key or certificate, as libssh reads the blob
};

// A blob is a certificate when the algorithm name it announces is valid UTF-8, longer than
// 20 bytes and ends in "-cert-v01@openssh.com".
bool is_certificate_key(std::span<const std::uint8_t> blob);

// The agent's socket as SSH_AUTH_SOCK names it. Throws AgentError::not_running.
std::string agent_socket_path();

// One open connection to the agent; closed when dropped.
class AgentConnection {
public:
    // Connects to the socket named by SSH_AUTH_SOCK. Throws AgentError (not_running, cannot_open).
    static AgentConnection open();
    static AgentConnection open_at(std::string_view socket_path);

    AgentConnection(AgentConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    AgentConnection(const AgentConnection&) = delete;
    AgentConnection& operator=(const AgentConnection&) = delete;
    ~AgentConnection();

    // The agent's identities in its order. Throws AgentError (cannot_list, no_keys).
    std::vector<AgentIdentity> list_identities();
    // SSH_AGENTC_SIGN_REQUEST for `blob` over `data`; flags 2 = rsa-sha2-256, 4 = rsa-sha2-512.
    // Returns the signature blob. Throws AgentError::cannot_sign.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> data,
                                   std::uint32_t flags);

private:
    explicit AgentConnection(int fd) : fd_(fd) {}
    // Sends one message and reads one reply (its body, message number first). Throws Error.
    std::vector<std::uint8_t> call(std::span<const std::uint8_t> message);
    int fd_;
};

// Reads the body of an identity-list reply (message number first). Any type but 12, or an empty
// reply, is an empty list. Throws Error with the decoding problem. Also the fuzzing entry.
std::vector<AgentIdentity> parse_identities_reply(std::span<const std::uint8_t> reply);

// The fuzzing entry for the reply reader: never throws.
void fuzz_agent_reply(std::span<const std::uint8_t> bytes);

}  // namespace vrlq::ssh
