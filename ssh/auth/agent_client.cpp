#include "ssh/auth/agent_client.h"
#include "core/json.h"
#include "ssh/keys/wire_buffer.h"
#include "ssh/wire_reader.h"

#include <libssh/libssh.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vrlq::ssh {

AgentError AgentError::not_running() {
    return AgentError("no SSH agent is running — start ssh-agent, or set SSH_AUTH_SOCK to its socket");
}
AgentError AgentError::cannot_open(std::string_view path, std::string_view why) {
    return AgentError("found " + std::string(kAgentLabel) + " at " + std::string(path) +
                      " but could not open it: " + std::string(why));
}
AgentError AgentError::cannot_list(std::string_view why) {
    return AgentError(std::string(kAgentLabel) + " did not list its keys: " + std::string(why));
}
AgentError AgentError::no_keys() {
    return AgentError(std::string(kAgentLabel) + " is running but has no keys loaded");
}
AgentError AgentError::cannot_sign(std::string_view why) {
    return AgentError(std::string(kAgentLabel) + " could not sign: " + std::string(why));
}
AgentError AgentError::all_rejected(std::size_t count) {
    return AgentError("the server rejected all " + std::to_string(count) + " key(s) offered by " +
                      std::string(kAgentLabel));
}

namespace {

constexpr std::uint8_t kAgentFailure = 5;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;
constexpr std::uint8_t kSignResponse = 14;

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
        for (std::size_t k = 1; k < n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n;
    }
    return true;
}

SshKeyPtr import_blob(std::span<const std::uint8_t> blob, bool certificate) {
    std::string b64 = base64_encode(blob);
    auto type = ssh_key_type_from_name(std::string(key_type_in_blob(blob)).c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) return nullptr;
    ssh_key key = nullptr;
    int rc = certificate ? ssh_pki_import_cert_base64(b64.c_str(), type, &key)
                         : ssh_pki_import_pubkey_base64(b64.c_str(), type, &key);
    if (rc != SSH_OK) return nullptr;
    return SshKeyPtr(key);
}

void write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(os_error_text(errno));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

void read_exact(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, out, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(errno == EAGAIN || errno == EWOULDBLOCK ? "the agent did not answer in time" : os_error_text(errno));
        if (n == 0) throw Error("the agent closed the connection");
        out += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

bool is_certificate_key(std::span<const std::uint8_t> blob) {
    auto name = key_type_in_blob(blob);
    return blob.size() >= 4 && name.size() > 20 && valid_utf8(name) && name.ends_with("-cert-v01@openssh.com");
}

std::vector<AgentIdentity> parse_identities_reply(std::span<const std::uint8_t> reply) try {
    std::vector<AgentIdentity> ids;
    if (reply.empty() || reply[0] != kIdentitiesAnswer) return ids;
    WireReader r(reply.subspan(1));
    std::uint32_t count = r.u32();
    // Each identity takes at least 8 bytes, so a count beyond that is a lie, not a reservation.
    if (count > reply.size() / 8) throw Error("the reply announces more keys than it holds");
    for (std::uint32_t i = 0; i < count; ++i) {
        auto blob = r.string();
        auto comment = r.string();
        AgentIdentity id;
        id.blob.assign(blob.begin(), blob.end());
        id.comment.assign(comment.begin(), comment.end());
        id.certificate = is_certificate_key(blob);
        if (id.certificate) id.key = import_blob(blob, true);
        if (!id.key) {
            id.certificate = false;
            id.key = import_blob(blob, false);
        }
        if (!id.key) throw Error("key " + std::to_string(i + 1) + " cannot be read");
        ids.push_back(std::move(id));
    }
    return ids;
} catch (const WireError&) {
    throw Error("the reply is cut short");
}

void fuzz_agent_reply(std::span<const std::uint8_t> bytes) {
    try {
        parse_identities_reply(bytes);
    } catch (const Error&) {
    }
}

std::string agent_socket_path() {
    const char* path = std::getenv("SSH_AUTH_SOCK");
    if (!path || !*path) throw AgentError::not_running();
    return path;
}

AgentConnection AgentConnection::open() { return open_at(agent_socket_path()); }

AgentConnection AgentConnection::open_at(std::string_view path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) throw AgentError::cannot_open(path, "the socket path is too long");
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw AgentError::cannot_open(path, os_error_text(errno));
    AgentConnection conn(fd);
    timeval tv{kAgentTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) throw AgentError::cannot_open(path, os_error_text(errno));
    return conn;
}

AgentConnection::~AgentConnection() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::uint8_t> AgentConnection::call(std::span<const std::uint8_t> message) {
    WireBuffer framed;
    framed.string(message);
    write_all(fd_, framed.bytes());
    std::uint8_t len[4];
    read_exact(fd_, len, 4);
    std::size_t n = WireReader(len).u32();
    if (n > kAgentMaxReply) throw Error("the reply is longer than " + std::to_string(kAgentMaxReply) + " bytes");
    std::vector<std::uint8_t> reply(n);
    read_exact(fd_, reply.data(), n);
    return reply;
}

std::vector<AgentIdentity> AgentConnection::list_identities() {
    std::vector<AgentIdentity> ids;
    try {
        const std::uint8_t request[] = {kRequestIdentities};
        ids = parse_identities_reply(call(request));
    } catch (const AgentError&) {
        throw;
    } catch (const Error& e) {
        throw AgentError::cannot_list(e.what());
    }
    if (ids.empty()) throw AgentError::no_keys();
    return ids;
}

std::vector<std::uint8_t> AgentConnection::sign(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> data,
                                                std::uint32_t flags) {
    WireBuffer request;
    const std::uint8_t type = kSignRequest;
    request.raw(&type, 1);
    request.string(blob);
    request.string(data);
    request.u32(flags);
    std::vector<std::uint8_t> reply;
    try {
        reply = call(request.bytes());
    } catch (const Error& e) {
        throw AgentError::cannot_sign(e.what());
    }
    if (!reply.empty() && reply[0] == kAgentFailure) throw AgentError::cannot_sign("Agent failure");
    if (reply.empty() || reply[0] != kSignResponse) throw AgentError::cannot_sign("Agent protocol error");
    try {
        auto sig = WireReader(std::span(reply).subspan(1)).string();
        return {sig.begin(), sig.end()};
    } catch (const WireError&) {
        throw AgentError::cannot_sign("Agent protocol error");
    }
}

}  // namespace vrlq::ssh
