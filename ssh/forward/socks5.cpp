/*
 * Reads a SOCKS5 greeting and request out of a growing buffer, one step per call, and builds the
 * replies to the request. Each stage waits until all its bytes are there, then removes them, so
 * the client's data may arrive in any split.
 */
#include "ssh/forward/socks5.h"

#include "core/text.h"

#include <arpa/inet.h>

namespace vrlq::ssh {

std::vector<std::uint8_t> socks5_reply(Socks5Reply code) {
    // Version, code, a reserved zero, address type 1 (IPv4), then four address bytes and two port
    // bytes.
    return {5, static_cast<std::uint8_t>(code), 0, 1, 0, 0, 0, 0, 0, 0};
}

Socks5Handshake::Step Socks5Handshake::feed(std::span<const std::uint8_t> bytes) {
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    Step step;
    if (phase_ == Phase::Greeting) {
        if (in_.size() < 2) return step;
        if (in_[0] != 5) {
            step.failure = "not SOCKS5 (version byte " + std::to_string(in_[0]) + ")";
            return step;
        }
        std::size_t need = 2u + in_[1];
        if (in_.size() < need) return step;
        bool no_auth = false;
        for (std::size_t i = 2; i < need; ++i) no_auth = no_auth || in_[i] == 0;
        if (!no_auth) {
            step.reply = {5, 0xFF};
            step.failure = "client offered no unauthenticated method";
            return step;
        }
        step.reply = {5, 0};
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(need));
        // Control falls through to the request, so a client that sends both at once gets the
        // greeting's reply and its destination in the same step.
        phase_ = Phase::Request;
    }
    if (phase_ != Phase::Request || in_.size() < 4) return step;
    if (in_[1] != 1) {
        step.failure = "only CONNECT is supported, got command " + std::to_string(in_[1]);
        return step;
    }
    std::size_t address_len = 0, address_at = 4;
    switch (in_[3]) {
        case 1: address_len = 4; break;
        case 4: address_len = 16; break;
        case 3:
            // A host name carries its length in one byte before the text, which must have arrived
            // before it is read.
            if (in_.size() < 5) return step;
            address_len = in_[4];
            address_at = 5;
            break;
        default: step.failure = "unsupported address type " + std::to_string(in_[3]); return step;
    }
    // The 2 is the port: an 11-byte host name needs 5 + 11 + 2 = 18 bytes.
    std::size_t need = address_at + address_len + 2;
    if (in_.size() < need) return step;
    std::span<const std::uint8_t> address(in_.data() + address_at, address_len);
    Destination d;
    if (in_[3] == 3) {
        if (!is_valid_utf8({reinterpret_cast<const char*>(address.data()), address.size()})) {
            step.failure = "hostname is not UTF-8";
            return step;
        }
        d.host.assign(address.begin(), address.end());
    } else {
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(in_[3] == 1 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
        d.host = text;
    }
    // High byte first: 0x01 0xBB is 443.
    d.port = static_cast<std::uint16_t>(in_[need - 2] << 8 | in_[need - 1]);
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(need));
    phase_ = Phase::Done;
    step.destination = std::move(d);
    return step;
}

}  // namespace vrlq::ssh
