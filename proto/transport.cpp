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

asio::awaitable<asio::ip::tcp::socket> reach_through_proxy(const LaunchSpec& l, const ResolvedProfile& s,
                                                           SecretSource* credentials) {
    const ProxyConfig proxy = proxy_config(s);
    std::optional<asio::ip::tcp::socket> sock;
    try {
        sock = co_await proxy_connect_within(std::chrono::seconds(std::min<std::uint64_t>(s.connect_timeout_secs, 1u << 30)),
                                             credentials, l.host, proxy, l.port);
    } catch (const ProxyError& e) {
        throw unreachable_target(l, e.what());
    }
    // A proxy that never answers is named itself rather than the target: it is the one that is silent.
    if (!sock)
        throw SessionError::connect("the proxy " + proxy.host + ":" + std::to_string(proxy.port) +
                                    " did not answer within " + std::to_string(s.connect_timeout_secs) + "s");
    co_return std::move(*sock);
}

}  // namespace vrlq
