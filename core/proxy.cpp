/*
 * Opens a TCP connection to a target, either directly or through a SOCKS4, SOCKS5 or HTTP CONNECT
 * proxy. proxy_connect asks applies_to which way to go, settles how the target is written,
 * connects to the proxy, fetches the password and runs the handshake for the configured kind. The
 * handshake code builds the requests and moves the bytes, while the proxy_reply functions judge
 * the answers without touching a socket. Replies are read to their exact length, so the returned
 * socket stands at the first byte of the tunnel. proxy_connect_within puts a time limit around the
 * whole of it.
 */
#include "core/proxy.h"

#include "core/runtime.h"
#include "core/socket.h"
#include "core/text.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <openssl/evp.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <exception>
#include <variant>
#include <vector>

// GCC 12 reports asio's own coroutine-frame allocator pair as mismatched once it inlines it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vrlq {

namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// TCP keepalives: the first probe after two idle minutes, then one every 10 s; after six
// unanswered probes (or data unacknowledged as long) the kernel ends the connection, so a dead
// link is noticed within about three minutes instead of the kernel's 2 h 11 min (or ~15 min of
// retransmissions).
constexpr int kKeepaliveIdleSeconds = 120;
constexpr int kKeepaliveIntervalSeconds = 10;
constexpr int kKeepaliveProbes = 6;
// (120 + 10 * 6) * 1000 = 180000 ms, the same span the keepalive probes take, so idle and busy
// connections are given up after equal time.
constexpr unsigned kUnacknowledgedLimitMs = (kKeepaliveIdleSeconds + kKeepaliveIntervalSeconds * kKeepaliveProbes) * 1000u;
// The HTTP reply head is read byte by byte (so that no byte of the tunnel is taken) up to this size.
constexpr std::size_t kHttpHeadLimit = 8192;
// SOCKS5 sends the length of a name, username or password in a single byte.
constexpr std::size_t kSocks5FieldLimit = 255;

constexpr std::uint8_t kSocks4Version = 4, kSocks5Version = 5, kConnect = 1;
constexpr std::uint8_t kSocks4Granted = 90, kSocks4NoIdentd = 92, kSocks4IdentdMismatch = 93;
constexpr std::uint8_t kMethodNone = 0, kMethodPassword = 2, kMethodNoneAcceptable = 255;
constexpr std::uint8_t kPasswordAuthVersion = 1;
constexpr std::uint8_t kAddrIpv4 = 1, kAddrName = 3, kAddrIpv6 = 4;

// Changes A to Z only, whatever the locale; the bytes of UTF-8 text pass through unchanged.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The error-code overload is used because a hostname here is an ordinary case, not a failure.
std::optional<asio::ip::address_v4> ipv4_literal(const std::string& s) {
    asio::error_code ec;
    auto a = asio::ip::make_address_v4(s, ec);
    if (ec) return std::nullopt;
    return a;
}

std::optional<asio::ip::address_v6> ipv6_literal(const std::string& s) {
    asio::error_code ec;
    auto a = asio::ip::make_address_v6(s, ec);
    if (ec) return std::nullopt;
    return a;
}

// High byte first, as network order wants: port 443 (0x01BB) becomes 0x01, 0xBB.
void put_port(Bytes& b, std::uint16_t port) {
    b.push_back(static_cast<std::uint8_t>(port >> 8));
    b.push_back(static_cast<std::uint8_t>(port & 0xff));
}

void put_text(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// Resolves `host` and tries each address in turn; the last address's error is the result.
asio::awaitable<tcp::socket> connect_tcp(const std::string& host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    co_return co_await connect_first(endpoints);
}

// Exact-length reads and full writes on a socket it only borrows, with network errors turned into
// ProxyError::closed. Asking for too many bytes would wait for data the proxy does not send, or
// swallow the start of the tunnel.
class Handshake {
public:
    explicit Handshake(tcp::socket& s) : s_(s) {}

    asio::awaitable<void> write(const Bytes& b) {
        try {
            co_await asio::async_write(s_, asio::buffer(b), asio::use_awaitable);
        } catch (const std::system_error& e) {
            throw ProxyError::closed(e.code());
        }
    }
    asio::awaitable<void> write(const std::string& s) {
        // The temporary lives until the awaited write is done, which matters because the other
        // overload holds it by reference.
        co_await write(Bytes(s.begin(), s.end()));
    }
    asio::awaitable<Bytes> read(std::size_t n) {
        Bytes b(n);
        co_await fill(asio::buffer(b));
        co_return b;
    }
    template <std::size_t N>
    asio::awaitable<std::array<std::uint8_t, N>> read() {
        std::array<std::uint8_t, N> b{};
        co_await fill(asio::buffer(b));
        co_return b;
    }

private:
    asio::awaitable<void> fill(asio::mutable_buffer b) {
        try {
            // Completes only when the buffer is full; a connection that ends halfway through
            // arrives as an error.
            co_await asio::async_read(s_, b, asio::use_awaitable);
        } catch (const std::system_error& e) {
            throw ProxyError::closed(e.code());
        }
    }
    tcp::socket& s_;
};

// Lays out version, command, port, four address bytes, the username with its NUL and, for a name,
// the name with its NUL. Target "db" on port 22 without a username gives 4, 1, 0, 22, 0, 0, 0, 1,
// 0, 'd', 'b', 0.
Bytes socks4_request(const std::string& target, const ProxyConfig& c, std::uint16_t port) {
    Bytes req{kSocks4Version, kConnect};
    put_port(req, port);
    auto v4 = ipv4_literal(target);
    bool by_name = false;
    // With ProxyDns::Proxy even an IPv4 literal is sent as text in the name field. An IPv6 literal
    // is refused under every DNS setting.
    if (v4 && c.dns != ProxyDns::Proxy) {
        auto a = v4->to_bytes();
        req.insert(req.end(), a.begin(), a.end());
    } else if (ipv6_literal(target)) {
        throw ProxyError::message("SOCKS4 cannot carry an IPv6 address — use SOCKS5");
    } else {
        req.insert(req.end(), {0, 0, 0, 1});  // marks a SOCKS4a request: the name follows
        by_name = true;
    }
    if (c.username) put_text(req, *c.username);
    // The terminator is sent even without a username, since it is what ends that field.
    req.push_back(0);
    if (by_name) {
        put_text(req, target);
        req.push_back(0);
    }
    return req;
}

asio::awaitable<void> socks4(tcp::socket& s, const std::string& target, const ProxyConfig& c, std::uint16_t port) {
    Bytes req = socks4_request(target, c, port);
    Handshake h(s);
    co_await h.write(req);
    // The reply is always eight bytes long; what follows them belongs to the tunnel.
    proxy_reply::socks4(co_await h.read<8>());
}

// Wording for the reply codes of a failed CONNECT. Code 0 means success, and socks5_connect does
// not pass it here.
std::string socks5_refusal(std::uint8_t code) {
    switch (code) {
        case 1: return "a general failure at the proxy";
        case 2: return "the proxy's rules do not allow this connection";
        case 3: return "the network is unreachable from the proxy";
        case 4: return "the host is unreachable from the proxy";
        case 5: return "the connection was refused";
        case 6: return "the connection timed out";
        case 7: return "the proxy does not support CONNECT";
        case 8: return "the proxy does not support that address type";
        default: return "an unrecognised error";
    }
}

// Lays out version, command, a reserved zero, the address type, the address and the port. Target
// "db" on port 22 gives 5, 1, 0, 3, 2, 'd', 'b', 0, 22. With ProxyDns::Proxy both literal tests
// are skipped, so an address also travels as text in the name form.
Bytes socks5_request(const std::string& target, const ProxyConfig& c, std::uint16_t port) {
    Bytes req{kSocks5Version, kConnect, 0};
    auto v4 = c.dns == ProxyDns::Proxy ? std::nullopt : ipv4_literal(target);
    auto v6 = c.dns == ProxyDns::Proxy || v4 ? std::nullopt : ipv6_literal(target);
    if (v4) {
        req.push_back(kAddrIpv4);
        auto a = v4->to_bytes();
        req.insert(req.end(), a.begin(), a.end());
    } else if (v6) {
        req.push_back(kAddrIpv6);
        auto a = v6->to_bytes();
        req.insert(req.end(), a.begin(), a.end());
    } else {
        // Checked before the cast below: a length of 256 would be sent as 0 and the proxy would
        // misread the rest.
        if (target.size() > kSocks5FieldLimit) throw ProxyError::message("the hostname is too long for SOCKS5");
        req.push_back(kAddrName);
        req.push_back(static_cast<std::uint8_t>(target.size()));
        put_text(req, target);
    }
    put_port(req, port);
    return req;
}

// Each field is preceded by its length in one byte, so the caller must have checked both against
// kSocks5FieldLimit. The result holds the password in plain form, and wiping it is left to the
// caller.
Bytes socks5_password_request(const std::string& user, const std::string& password) {
    Bytes auth{kPasswordAuthVersion, static_cast<std::uint8_t>(user.size())};
    put_text(auth, user);
    auth.push_back(static_cast<std::uint8_t>(password.size()));
    put_text(auth, password);
    return auth;
}

Bytes socks5_greeting(bool credentials) {
    // Both methods are offered, so a proxy that needs no password can still choose to go without.
    if (credentials) return {kSocks5Version, 2, kMethodNone, kMethodPassword};
    return {kSocks5Version, 1, kMethodNone};
}

asio::awaitable<void> socks5(tcp::socket& s, const std::string& target, const ProxyConfig& c, std::uint16_t port,
                             const std::string& password) {
    Handshake h(s);
    std::string user = c.username.value_or("");
    // Either one is enough to offer the password method; the one that is missing is sent as an
    // empty field.
    bool credentials = !user.empty() || !password.empty();
    co_await h.write(socks5_greeting(credentials));
    // The proxy picks the method, and the password exchange takes place only if it picked that
    // one. The length check sits inside for that reason: an overlong password does no harm at a
    // proxy that does not ask for it.
    if (proxy_reply::socks5_method(co_await h.read<2>(), credentials)) {
        if (user.size() > kSocks5FieldLimit || password.size() > kSocks5FieldLimit)
            throw ProxyError::message("the proxy username or password is longer than SOCKS5 allows");
        Bytes auth = socks5_password_request(user, password);
        co_await h.write(auth);
        // Wiped only after the write has completed, because the socket reads from this buffer
        // until then.
        OPENSSL_cleanse(auth.data(), auth.size());
        proxy_reply::socks5_password_verdict(co_await h.read<2>());
    }

    Bytes req = socks5_request(target, c, port);
    co_await h.write(req);

    // The proxy's bound address and port follow the reply; they are read and dropped.
    std::optional<std::size_t> bound = proxy_reply::socks5_connect(co_await h.read<4>());
    // A name comes with its own length byte: 11 there means 11 name bytes and 2 port bytes, 13 in
    // all. Too small a count would leave the rest to be taken for the first bytes of the tunnel.
    if (!bound) bound = std::size_t{(co_await h.read<1>())[0]} + 2;
    co_await h.read(*bound);
}

// The first line of the head (up to its first LF), decoded as UTF-8 with each invalid sequence
// replaced by U+FFFD.
std::string first_line_of(std::span<const std::uint8_t> head) {
    // Without an LF the search stops at the end, and the whole head counts as the line.
    auto lf = std::find(head.begin(), head.end(), '\n');
    return utf8_lossy(std::span<const std::uint8_t>(head.data(), static_cast<std::size_t>(lf - head.begin())));
}

// The n-th (from 0) whitespace-separated word, or empty.
std::string_view nth_word(std::string_view s, int n) {
    // For "HTTP/1.1 200 OK" and n = 1, the first round cuts off "HTTP/1.1" and the second returns
    // "200". An empty word means the text has run out, which also ends the loop. The result is a
    // view into the caller's text, which must stay alive.
    for (int i = 0;; ++i) {
        s = trim_ascii_space(s);
        auto end = std::find_if(s.begin(), s.end(), is_ascii_space);
        std::string_view w(s.data(), static_cast<std::size_t>(end - s.begin()));
        if (i == n || w.empty()) return w;
        s.remove_prefix(w.size());
    }
}

asio::awaitable<void> http_connect(tcp::socket& s, const std::string& target, const ProxyConfig& c,
                                   std::uint16_t port, const std::string& password) {
    // An IPv6 literal gets brackets, so that its own colons cannot be confused with the one before
    // the port.
    std::string t = (ipv6_literal(target) ? "[" + target + "]" : target) + ":" + std::to_string(port);
    std::string req = "CONNECT " + t + " HTTP/1.1\r\nHost: " + t + "\r\n";
    // The header depends on the username: a password without one is not sent.
    if (c.username && !c.username->empty())
        req += "Proxy-Authorization: Basic " + proxy_basic_credentials(*c.username, password) + "\r\n";
    req += "Proxy-Connection: keep-alive\r\n\r\n";
    Handshake h(s);
    co_await h.write(req);

    Bytes head;
    for (;;) {
        std::uint8_t b = 0;
        asio::error_code ec;
        std::size_t n = co_await s.async_read_some(asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
        // An end of stream here always falls before the blank line, so the reply is incomplete;
        // other errors count as a lost connection.
        if (ec == asio::error::eof) throw ProxyError::bad_reply("HTTP");
        if (ec) throw ProxyError::closed(ec);
        // Nothing arrived, so `b` still holds its initial zero and must not be added to the head.
        if (n == 0) continue;
        head.push_back(b);
        // Also the way out for a reply that never ends: it throws once the head passes the size
        // limit.
        if (proxy_reply::http_head_complete(head)) break;
    }
    proxy_reply::http_head(head);
}

asio::awaitable<void> proxy_handshake(tcp::socket& s, const std::string& target, const ProxyConfig& config,
                                      std::uint16_t port, const std::string& password) {
    switch (config.kind) {
        case ProxyKind::Socks4: co_await socks4(s, target, config, port); break;
        case ProxyKind::Socks5: co_await socks5(s, target, config, port, password); break;
        case ProxyKind::Http: co_await http_connect(s, target, config, port, password); break;
        case ProxyKind::None: break;  // applies_to is false for None
    }
}

// The target as the proxy is sent it. With ProxyDns::Local a name is resolved on this machine
// and the proxy gets its address (for SOCKS4 an IPv4 one, all it carries); otherwise the target
// goes as it is written.
asio::awaitable<std::string> target_for_proxy(const std::string& host, std::uint16_t port, const ProxyConfig& c) {
    // Only a name under ProxyDns::Local goes further. A literal needs no lookup, and with the
    // other settings the name is left for the proxy to resolve.
    if (c.dns != ProxyDns::Local || ipv4_literal(host) || ipv6_literal(host)) co_return host;
    tcp::resolver resolver(co_await asio::this_coro::executor);
    tcp::resolver::results_type found;
    try {
        found = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    } catch (const std::system_error& e) {
        throw ProxyError::message("`" + host + "` did not resolve on this machine: " + e.code().message());
    }
    const bool socks4 = c.kind == ProxyKind::Socks4;
    // Takes the first usable address in the resolver's order: if an IPv6 entry comes before an
    // IPv4 one, SOCKS5 and HTTP get the IPv6 address and SOCKS4 the IPv4 one. The proxy is sent
    // this one address, and the others are not tried if it fails.
    for (const auto& entry : found)
        if (!socks4 || entry.endpoint().address().is_v4()) co_return entry.endpoint().address().to_string();
    // Reached for SOCKS4 only, since a successful lookup has at least one entry and the other
    // kinds return the first.
    throw ProxyError::message("`" + host + "` has no IPv4 address, and SOCKS4 carries no other");
}

asio::awaitable<tcp::socket> connect_to_proxy(const std::string& host, std::uint16_t port) {
    try {
        co_return co_await connect_tcp(host, port);
    } catch (const std::system_error& e) {
        // The message carries the proxy's own host and port, which tells this failure apart from a
        // target that the proxy cannot reach.
        throw ProxyError::reach(host + ":" + std::to_string(port), e.code());
    }
}

// A secret that is wiped when it goes, however the handshake ends.
struct WipedText {
    std::string text;
    WipedText() = default;
    // Deleting the copy also rules out an implicit move, so the text stays in the one object whose
    // destructor wipes it.
    WipedText(const WipedText&) = delete;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

namespace proxy_reply {

// The first byte of a SOCKS4 reply is 0, not the version number 4. The second is the verdict; the
// six bytes after it are not looked at.
void socks4(std::span<const std::uint8_t, 8> reply) {
    if (reply[0] != 0) throw ProxyError::bad_reply("SOCKS4");
    if (reply[1] == kSocks4Granted) return;
    if (reply[1] == kSocks4NoIdentd || reply[1] == kSocks4IdentdMismatch)
        throw ProxyError::message("the proxy wants an identd response, which this client does not provide");
    throw ProxyError::message("the proxy refused the connection");
}

// True means that the username and password must be sent next; false means that the CONNECT
// request can follow at once.
bool socks5_method(std::span<const std::uint8_t, 2> chosen, bool have_credentials) {
    if (chosen[0] != kSocks5Version) throw ProxyError::bad_reply("SOCKS5");
    switch (chosen[1]) {
        case kMethodNone: return false;
        case kMethodPassword:
            // Without credentials the greeting offered only "no authentication", so there is
            // nothing to answer this choice with.
            if (!have_credentials) throw ProxyError::message("the proxy wants a username and password, and none are set");
            return true;
        case kMethodNoneAcceptable:
            throw ProxyError::message("the proxy accepted none of the authentication methods offered");
        default:
            throw ProxyError::message("the proxy asked for authentication method " + std::to_string(chosen[1]) +
                                      ", which is not supported");
    }
}

void socks5_password_verdict(std::span<const std::uint8_t, 2> verdict) {
    // The second byte alone decides, and 0 is success. The separate error kind lets proxy_connect
    // tell a wrong password from other failures and ask again.
    if (verdict[1] != 0) throw ProxyError::credentials_refused("the proxy rejected the credentials");
}

// Returns how many bytes of the reply are still to be read after these four: 6 for an IPv4 address
// with its port, 18 for IPv6. For a name the count is not known yet, so nullopt tells the caller
// to read the length byte first.
std::optional<std::size_t> socks5_connect(std::span<const std::uint8_t, 4> head) {
    if (head[0] != kSocks5Version) throw ProxyError::bad_reply("SOCKS5");
    if (head[1] != 0) throw ProxyError::message("the proxy refused: " + socks5_refusal(head[1]));
    switch (head[3]) {
        case kAddrIpv4: return 4 + 2;
        case kAddrIpv6: return 16 + 2;
        case kAddrName: return std::nullopt;
        default: throw ProxyError::bad_reply("SOCKS5");
    }
}

// Meant to be called after each added byte, so looking at the last four is enough. The end is
// tested before the size: at 8192 bytes reading still goes on, and the 8193rd byte throws unless
// it completes the blank line.
bool http_head_complete(std::span<const std::uint8_t> head) {
    auto k = head.size();
    if (k >= 4 && head[k - 4] == '\r' && head[k - 3] == '\n' && head[k - 2] == '\r' && head[k - 1] == '\n') return true;
    if (k > kHttpHeadLimit) throw ProxyError::bad_reply("HTTP");
    return false;
}

void http_head(std::span<const std::uint8_t> head) {
    // Must stay a named variable, since `status` below is a view into it.
    std::string line = first_line_of(head);
    std::string_view status = nth_word(line, 1);  // the first word, the HTTP version, is not checked
    // Compared as text, and only 200 opens the tunnel; another 2xx status ends in the general
    // error below.
    if (status == "200") return;
    if (status == "407") throw ProxyError::credentials_refused("the proxy requires authentication — set a username and password");
    std::string answered = "the proxy answered `" + inert_text(trim_ascii_space(line)) + "`";
    // Some proxies (tinyproxy) answer wrong credentials with 401.
    if (status == "401") throw ProxyError::credentials_refused(answered);
    throw ProxyError::message(answered);
}

}  // namespace proxy_reply

// An unknown or empty word gives None, which makes applies_to false and the connection direct.
ProxyKind parse_proxy_kind(std::string_view word) {
    std::string w = lower_ascii(trim_ascii_space(word));
    if (w == "socks4" || w == "socks4a") return ProxyKind::Socks4;
    if (w == "socks5") return ProxyKind::Socks5;
    // All three words select the same CONNECT request, sent over a plain TCP connection to the
    // proxy.
    if (w == "http" || w == "https" || w == "connect") return ProxyKind::Http;
    return ProxyKind::None;
}

// Local resolves names on this machine, and Proxy makes the SOCKS requests send even literal
// addresses as text. Auto, also the result for an unknown word, lies between: names go to the
// proxy as names, and literals go to a SOCKS proxy in binary form where it can carry them.
ProxyDns parse_proxy_dns(std::string_view word) {
    std::string w = lower_ascii(trim_ascii_space(word));
    if (w == "local") return ProxyDns::Local;
    if (w == "proxy") return ProxyDns::Proxy;
    return ProxyDns::Auto;
}

// False means a direct connection. The target and the patterns are trimmed and put in lower case
// before they are compared: with the exclude list "db, NAS" the target "nas" passes the first
// entry, matches the second and goes direct.
bool ProxyConfig::applies_to(std::string_view target) const {
    if (kind == ProxyKind::None || trim_ascii_space(host).empty()) return false;
    std::string_view t = trim_ascii_space(target);
    // Loopback targets bypass the proxy, where they would mean the proxy's own machine. The test
    // for "127." is a plain prefix test on the text, so a name that begins that way is treated as
    // loopback too.
    if (t == "::1") return false;
    std::string lower = lower_ascii(t);
    if (lower == "localhost") return false;
    if (t.size() >= 4 && t.substr(0, 4) == "127.") return false;
    std::string_view rest = exclude;
    for (;;) {
        auto comma = rest.find(',');
        // Without a comma the count is npos, and substr takes all that is left. Empty entries, as
        // in "a,,b", are skipped below.
        std::string pattern = lower_ascii(trim_ascii_space(rest.substr(0, comma)));
        if (!pattern.empty() && glob_matches(pattern, lower)) return false;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return true;
}

// User "ann" at host "gate" and port 1080 gives "ask:password:ann@gate:1080 (proxy)". The suffix
// keeps it distinct from the same user, host and port without a proxy.
std::string proxy_password_ref(std::string_view user, std::string_view proxy_host, std::uint32_t proxy_port) {
    return "ask:password:" + std::string(user) + "@" + std::string(proxy_host) + ":" + std::to_string(proxy_port) +
           " (proxy)";
}

// The text and settings are taken by value, so they live in the coroutine for as long as it runs.
// `credentials` may be null, which means no password is asked for; otherwise it must outlive the
// call.
asio::awaitable<tcp::socket> proxy_connect(SecretSource* credentials, std::string host, ProxyConfig config,
                                           std::uint16_t port) {
    if (!config.applies_to(host)) {
        try {
            co_return co_await connect_tcp(host, port);
        } catch (const std::system_error& e) {
            throw ProxyError::message(e.code().message());
        }
    }
    // Done once, ahead of the loop: a name that does not resolve fails before the proxy is
    // contacted or a password is asked for, and a second attempt uses the same address.
    const std::string target = co_await target_for_proxy(host, port, config);
    std::string proxy_host(trim_ascii_space(config.host));
    const bool asks = credentials && config.password_ref && !config.password_ref->empty();
    // Runs at most twice. Every attempt opens a fresh connection, because a refused handshake
    // leaves the old one unusable.
    for (int attempt = 0;; ++attempt) {
        tcp::socket s = co_await connect_to_proxy(proxy_host, config.port);
        asio::error_code ignored;
        // Failure is ignored: without the option small messages may be delayed, but the connection
        // still works.
        s.set_option(tcp::no_delay(true), ignored);

        WipedText password;
        // Asked only once the proxy has been reached, so an unreachable one causes no prompt. With
        // no secret the handshake goes ahead with an empty password.
        if (asks) password.text = (co_await credentials->secret(*config.password_ref)).value_or("");

        // Kept for later because co_await is not allowed inside a catch block, and the verdict has
        // to be reported before the error is passed on.
        std::exception_ptr failure;
        bool refused = false;
        try {
            co_await proxy_handshake(s, target, config, port, password.text);
        } catch (const ProxyError& e) {
            failure = std::current_exception();
            refused = e.kind() == ProxyError::Kind::CredentialsRefused;
        }
        // Any other failure says nothing of the password: it is not reported, so not kept.
        if (asks && (!failure || refused)) {
            auto verdict = refused ? SecretVerdict::Refused : SecretVerdict::Accepted;
            auto after = co_await credentials->report(*config.password_ref, verdict);
            // Starting over closes this socket and wipes this password on leaving the scope. After
            // a second refusal the error goes to the caller, whatever the answer to the report.
            if (refused && after == AfterRefusal::AskUser && attempt == 0) continue;
        }
        if (failure) std::rethrow_exception(failure);
        co_return s;
    }
}

namespace {

// proxy_connect with its failure handed back instead of thrown: `||` waits on past a branch that
// throws, so a proxy that refuses would otherwise be reported only when the bound runs out.
asio::awaitable<std::variant<tcp::socket, std::exception_ptr>> connect_or_failure(SecretSource* credentials,
                                                                                   std::string host, ProxyConfig config,
                                                                                   std::uint16_t port) {
    std::exception_ptr failure;
    try {
        co_return co_await proxy_connect(credentials, std::move(host), std::move(config), port);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure;
}

}  // namespace

// The limit covers the entire connect: lookups, the handshake, the wait for a password and a
// possible second attempt. nullopt means that time ran out; other failures are thrown as by
// proxy_connect.
asio::awaitable<std::optional<tcp::socket>> proxy_connect_within(std::chrono::seconds limit,
                                                                SecretSource* credentials, std::string host,
                                                                ProxyConfig config, std::uint16_t port) {
    using namespace asio::experimental::awaitable_operators;
    // A limit of zero or less means no limit, and nullopt is then never returned.
    if (limit.count() <= 0) co_return co_await proxy_connect(credentials, std::move(host), std::move(config), port);
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await race_on_strand(connect_or_failure(credentials, std::move(host), std::move(config), port) ||
                                         timer.async_wait(asio::use_awaitable));
    // (`||` flattens the connect's own variant into the result.)
    if (std::holds_alternative<std::monostate>(first)) co_return std::nullopt;  // the connect was cancelled
    // Turns the failure that was handed back as a value into an exception again, so callers see
    // the same errors with and without a limit.
    if (auto* failure = std::get_if<std::exception_ptr>(&first)) std::rethrow_exception(*failure);
    co_return std::move(std::get<tcp::socket>(first));
}

// Joins user and password with a colon and encodes them: "a" and "b" give "a:b", which becomes
// "YTpi". The plain text is wiped, but the result can be decoded by anyone and needs the same care
// as the password.
std::string proxy_basic_credentials(std::string_view user, std::string_view password) {
    std::string plain = std::string(user) + ":" + std::string(password);
    // Every started group of 3 bytes takes 4 characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
    // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
    std::string out(4 * ((plain.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    out.resize(static_cast<std::size_t>(n));
    OPENSSL_cleanse(plain.data(), plain.size());
    return out;
}

// False leaves the socket as it is; it does not switch off keepalives that are already on. On an
// error the options set before the failing one stay in force.
std::error_code set_tcp_keepalive(int fd, bool enabled) {
    if (!enabled) return {};
    int on = 1, idle = kKeepaliveIdleSeconds, interval = kKeepaliveIntervalSeconds, probes = kKeepaliveProbes;
    // Needed besides the probes, which are for idle connections: this limit applies while sent
    // data waits for its acknowledgement.
    unsigned unacknowledged = kUnacknowledgedLimitMs;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged) != 0)
        return {errno, std::generic_category()};
    return {};
}

// The descriptor is only lent to the other overload; the socket goes on owning it.
std::error_code set_tcp_keepalive(tcp::socket& socket, bool enabled) {
    return set_tcp_keepalive(socket.native_handle(), enabled);
}

}  // namespace vrlq
