#pragma once
// Writing to a terminal or a port whose reader may stop reading: the write waits on the runtime,
// holding no thread, so a paste stuck in one session cannot starve the others.
#include <asio.hpp>

#include <cstdint>
#include <span>

namespace vrlq {

// Writes all of `data` to the non-blocking descriptor `fd`. While it has no room, waits for
// `room` (a descriptor of the same file) to be writable or for `stopped` (readable once the
// session is closed). Throws SessionError: closed once stopped, channel with the system's error.
asio::awaitable<void> write_when_room(int fd, asio::posix::stream_descriptor& room,
                                      asio::posix::stream_descriptor& stopped, std::span<const std::uint8_t> data);

}  // namespace vrlq
