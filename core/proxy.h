#pragma once
// The TCP connection of a session: direct, or through a SOCKS4/4a, SOCKS5 or HTTP CONNECT proxy.
// The stream handed back stands right after the proxy's reply, so the session's own protocol
// starts on it as if it talked to the target.
#include "core/error.h"
#include "core/secret_source.h"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vrlq {

enum class ProxyKind : std::uint8_t { None = 0, Socks4 = 1, Socks5 = 2, Http = 3 };
// Where target names are resolved. Auto sends address literals as addresses and names as names
// (SOCKS4 names by SOCKS4a); Local resolves names on this machine and sends the address (so a
// plain SOCKS4 proxy takes them); Proxy sends everything as text.
enum class ProxyDns : std::uint8_t { Auto = 0, Local = 1, Proxy = 2 };

// Settings words: trimmed and lower-cased; unknown words mean no proxy / Auto.
ProxyKind parse_proxy_kind(std::string_view word);
ProxyDns parse_proxy_dns(std::string_view word);

struct ProxyConfig {
    std::string host;                         // empty after trimming: no proxy
    std::optional<std::string> username;      // present only when non-empty
    std::optional<std::string> password_ref;  // present exactly when username is
    std::string exclude;                      // comma-separated host patterns (? and *)
    std::uint16_t port = 1080;
    ProxyDns dns = ProxyDns::Auto;
    ProxyKind kind = ProxyKind::None;

    // Whether a connection to `target` goes through the proxy: never for loopback names and
    // addresses, nor for a target matching an exclusion pattern.
    bool applies_to(std::string_view target) const;
};

// The secret reference of a proxy password, the question asked when the vault has no answer.
std::string proxy_password_ref(std::string_view user, std::string_view proxy_host, std::uint32_t proxy_port);


class ProxyError : public Error {
public:
    enum class Kind { Reach, Closed, Message, BadReply, CredentialsRefused };
    static ProxyError reach(const std::string& address, const std::error_code& ec) {
        return {Kind::Reach, "reaching the proxy at " + address + ": " + ec.message()};
    }
    static ProxyError closed(const std::error_code& ec) {
        return {Kind::Closed, "the proxy closed the connection: " + ec.message()};
    }
    static ProxyError message(const std::string& text) { return {Kind::Message, text}; }
    // The proxy refused the username and password, or asked for them when none were sent.
    static ProxyError credentials_refused(const std::string& text) { return {Kind::CredentialsRefused, text}; }
    // `protocol` is "SOCKS4", "SOCKS5" or "HTTP".
    static ProxyError bad_reply(const std::string& protocol) {
        return {Kind::BadReply, "the proxy sent something that is not a " + protocol + " reply"};
    }
    Kind kind() const { return kind_; }

private:
    ProxyError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
    Kind kind_;
};

// The proxy's replies, judged apart from the socket (the handshake reads the bytes, these read
// them). Each throws ProxyError when the proxy refuses or sends something that is not a reply.
namespace proxy_reply {
void socks4(std::span<const std::uint8_t, 8> reply);
// The method a SOCKS5 proxy chose; true when the username and password step follows.
bool socks5_method(std::span<const std::uint8_t, 2> chosen, bool have_credentials);
void socks5_password_verdict(std::span<const std::uint8_t, 2> verdict);
// The first four bytes of the CONNECT reply; gives the size of the bound address and port that
// follow, or none for a name, whose length byte comes first.
std::optional<std::size_t> socks5_connect(std::span<const std::uint8_t, 4> head);
// Whether an HTTP reply head read so far is whole (ends in an empty line); throws past the size
// this client reads.
bool http_head_complete(std::span<const std::uint8_t> head);
void http_head(std::span<const std::uint8_t> head);
}  // namespace proxy_reply

// Connects to host:port (the host as the user wrote it), through the proxy when it applies.
// Throws ProxyError. Sets no time limit: a caller that wants one wraps the call.
// `credentials` may be null; the proxy password is asked once the proxy connection stands, and
// the proxy's verdict on it is reported back (so an answer the user asked to keep is kept once
// the proxy took it). A stored password the proxy refuses is asked of the user once, over a new
// connection to the proxy.
asio::awaitable<asio::ip::tcp::socket> proxy_connect(SecretSource* credentials, std::string host,
                                                     ProxyConfig config, std::uint16_t port);

// proxy_connect bounded by `limit`, the whole handshake included (no bound when zero). A connect
// still running then is abandoned and nothing is returned: the caller words the time-out.
asio::awaitable<std::optional<asio::ip::tcp::socket>> proxy_connect_within(std::chrono::seconds limit,
                                                                          SecretSource* credentials,
                                                                          std::string host, ProxyConfig config,
                                                                          std::uint16_t port);

// Base64 (RFC 4648, padded) of "user:password", for HTTP Basic authorisation.
std::string proxy_basic_credentials(std::string_view user, std::string_view password);

// Switches TCP keepalives on when `enabled`, for every transport alike: the first probe after two
// idle minutes, and a link that stops answering ends within about three minutes.
// Returns the error of the step that failed.
std::error_code set_tcp_keepalive(int fd, bool enabled);
std::error_code set_tcp_keepalive(asio::ip::tcp::socket& socket, bool enabled);

}  // namespace vrlq
