#pragma once
// The server side of a SOCKS5 handshake (CONNECT, no authentication), fed bytes as they come.
// It never answers success itself: that waits until the destination is reached.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vrlq::ssh {

class Socks5Handshake {
public:
    struct Destination {
        std::string host;
        std::uint16_t port = 0;
    };
    struct Step {
        std::vector<std::uint8_t> reply;     // bytes to send the client now
        std::optional<std::string> failure;  // the handshake failed (send kFailedReply after `reply`)
        std::optional<Destination> destination;  // the request is complete
    };
    // Takes the bytes that arrived; whatever follows the request stays in `leftover()`.
    Step feed(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t>& leftover() { return in_; }

private:
    enum class Phase { Greeting, Request, Done } phase_ = Phase::Greeting;
    std::vector<std::uint8_t> in_;
};

// Replies to the request: succeeded, general failure, host unreachable, connection refused; each
// with bound address 0.0.0.0 port 0.
enum class Socks5Reply : std::uint8_t { Succeeded = 0, GeneralFailure = 1, HostUnreachable = 4, ConnectionRefused = 5 };
std::vector<std::uint8_t> socks5_reply(Socks5Reply code);

}  // namespace vrlq::ssh
