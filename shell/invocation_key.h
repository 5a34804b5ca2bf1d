#pragma once
// The per-run key that every call of the page carries: 16 random bytes in Z85 (20 characters).
// It lives in memory only and is never printed.
#include <cstdint>
#include <span>
#include <string>

namespace vrlq::shell {

// ZeroMQ's Z85: each 4 bytes, big-endian, become 5 characters; the length must be a multiple of 4.
std::string z85_encode(std::span<const std::uint8_t> bytes);

// A fresh key from the system's random generator; the process ends when there is none.
std::string make_invocation_key();

// Compares in time independent of where the texts differ.
bool same_key(std::string_view a, std::string_view b);

}  // namespace vrlq::shell
