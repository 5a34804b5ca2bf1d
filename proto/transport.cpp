#include "proto/transport.h"

#include <algorithm>

namespace vrlq {

asio::awaitable<asio::ip::tcp::socket> reach_through_proxy(const LaunchSpec& l, SecretSource* credentials) {
    auto sock = co_await proxy_connect_within(std::chrono::seconds(std::min<std::uint64_t>(l.connect_timeout_secs, 1u << 30)),
                                              credentials, l.host, l.proxy, l.port);
    // A proxy that never answers is named itself rather than the target: it is the one that is silent.
    if (!sock)
        throw SessionError::connect("the proxy " + l.proxy.host + ":" + std::to_string(l.proxy.port) +
                                    " did not answer within " + std::to_string(l.connect_timeout_secs) + "s");
    co_return std::move(*sock);
}

}  // namespace vrlq
