#include "proto/descriptor_write.h"

#include "core/runtime.h"
#include "proto/session.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

// GCC 12 reports asio's own coroutine-frame allocator pair as mismatched once it inlines it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vrlq {

asio::awaitable<void> write_when_room(int fd, asio::posix::stream_descriptor& room,
                                      asio::posix::stream_descriptor& stopped, std::span<const std::uint8_t> data) {
    using namespace asio::experimental::awaitable_operators;
    using Wait = asio::posix::descriptor_base::wait_type;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) throw SessionError::channel(std::strerror(errno));
        // No room: the next write tells a hung-up file (an error) from room that came.
        std::variant<std::monostate, std::monostate> woke;
        try {
            woke = co_await race_on_strand(room.async_wait(Wait::wait_write, asio::use_awaitable) ||
                                           stopped.async_wait(Wait::wait_read, asio::use_awaitable));
        } catch (const std::system_error& e) {
            throw SessionError::channel(e.code().message());
        }
        if (woke.index() == 1) throw SessionError::closed();
    }
}

}  // namespace vrlq
