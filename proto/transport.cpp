#include "proto/transport.h"

#include <algorithm>

namespace vrlq {

ProxyConfig proxy_config(const ResolvedProfile& s) {
    ProxyConfig proxy;
    proxy.host = s.proxy_host.value_or("");
    proxy.port = static_cast<std::uint16_t>(std::min<std::uint32_t>(s.proxy_port, 65535));
    if (s.proxy_username && !s.proxy_username->empty()) {
        proxy.username = *s.proxy_username;
        // The reference names the port as stored, so a vault entry saved under it is still found.
        proxy.password_ref = proxy_password_ref(*s.proxy_username, proxy.host, s.proxy_port);
    }
    proxy.exclude = s.proxy_exclude.value_or("");
    proxy.dns = parse_proxy_dns(s.proxy_dns);
    proxy.kind = parse_proxy_kind(s.proxy_type);
    return proxy;
}

SessionError unreachable_target(const LaunchSpec& l, const std::string& cause) {
    return SessionError::connect(l.host + ":" + std::to_string(l.port) + ": " + cause);
}

std::chrono::seconds connect_limit(const ResolvedProfile& s) {
    // asio takes a time-out far beyond any real one as a time in the past.
    return std::chrono::seconds(std::min<std::uint64_t>(s.connect_timeout_secs, 1u << 30));
}

std::string did_not_answer(const std::string& host, std::uint16_t port, std::uint64_t timeout_secs) {
    return host + ":" + std::to_string(port) + " did not answer within " + std::to_string(timeout_secs) + "s";
}

asio::awaitable<asio::ip::tcp::socket> connect_directly(const LaunchSpec& l, const ResolvedProfile& s) {
    ProxyConfig none;  // named: GCC 12 destroys a temporary inside a co_await expression twice
    auto sock = co_await proxy_connect_within(connect_limit(s), nullptr, l.host, none, l.port);
    if (!sock) throw SessionError::connect(did_not_answer(l.host, l.port, s.connect_timeout_secs));
    co_return std::move(*sock);
}

asio::awaitable<asio::ip::tcp::socket> reach_through_proxy(const LaunchSpec& l, const ResolvedProfile& s,
                                                           SecretSource* credentials) {
    const ProxyConfig proxy = proxy_config(s);
    std::optional<asio::ip::tcp::socket> sock;
    try {
        sock = co_await proxy_connect_within(connect_limit(s), credentials, l.host, proxy, l.port);
    } catch (const ProxyError& e) {
        throw unreachable_target(l, e.what());
    }
    // A proxy that never answers is named itself rather than the target: it is the one that is silent.
    if (!sock)
        throw SessionError::connect("the proxy " + did_not_answer(proxy.host, proxy.port, s.connect_timeout_secs));
    co_return std::move(*sock);
}

}  // namespace vrlq
