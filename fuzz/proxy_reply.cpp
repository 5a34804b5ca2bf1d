// The replies of SOCKS4, SOCKS5 and HTTP CONNECT proxies. The first byte picks the protocol, the
// rest is what the proxy sends, read the way the handshake reads it. A bad reply is a ProxyError
// in valid UTF-8 (the page shows it), never anything else.
#include "core/proxy.h"
#include "core/text.h"
#include "fuzz/fuzz.h"

#include <optional>
#include <span>
#include <vector>

using namespace vrlq;

namespace {

// Hands out the proxy's bytes in the sizes the handshake asks for; false when they run out.
struct Reply {
    std::span<const std::uint8_t> rest;
    template <std::size_t N>
    std::optional<std::span<const std::uint8_t, N>> take() {
        if (rest.size() < N) return std::nullopt;
        auto out = rest.first<N>();
        rest = rest.subspan(N);
        return out;
    }
};

void read_as_proxy(std::uint8_t protocol, Reply r) {
    switch (protocol % 4) {
        case 0: {
            if (auto reply = r.take<8>()) proxy_reply::socks4(*reply);
            return;
        }
        case 1:
        case 2: {
            bool credentials = protocol % 4 == 2;
            auto chosen = r.take<2>();
            if (!chosen) return;
            bool password_step = proxy_reply::socks5_method(*chosen, credentials);
            VRLQ_FUZZ_CHECK(!password_step || credentials);
            if (password_step) {
                auto verdict = r.take<2>();
                if (!verdict) return;
                proxy_reply::socks5_password_verdict(*verdict);
            }
            auto head = r.take<4>();
            if (!head) return;
            std::optional<std::size_t> bound = proxy_reply::socks5_connect(*head);
            VRLQ_FUZZ_CHECK(!bound || *bound == 6 || *bound == 18);
            return;
        }
        default: {
            std::vector<std::uint8_t> head;
            for (std::uint8_t b : r.rest) {
                head.push_back(b);
                if (proxy_reply::http_head_complete(head)) {
                    proxy_reply::http_head(head);
                    return;
                }
            }
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    try {
        read_as_proxy(data[0], Reply{{data + 1, size - 1}});
    } catch (const ProxyError& e) {
        VRLQ_FUZZ_CHECK(is_valid_utf8(e.what()));
    }
    return 0;
}
