/*
 * Makes each TCP descriptor with the plain system call and hands it to asio, so close-on-exec is
 * set from the first moment. Connecting to a list of addresses builds on connecting to one, which
 * builds on the open. Errors travel up as codes until the list runs out, where the last is thrown.
 */
#include "core/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// GCC 12 reports asio's own coroutine-frame allocator pair as mismatched once it inlines it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vrlq {

template <class Socket>
std::error_code open_close_on_exec(Socket& socket, const typename Socket::protocol_type& protocol) {
    int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return {errno, std::system_category()};
    std::error_code ec;
    socket.assign(protocol, fd, ec);
    // Asio owns the descriptor only once assign succeeds, so until then it must be closed here or
    // it leaks.
    if (ec) ::close(fd);
    return ec;
}

// The template's body is visible only in this file, so each asio type it is used with needs its
// own line here.
template std::error_code open_close_on_exec(asio::ip::tcp::socket&, const asio::ip::tcp&);
template std::error_code open_close_on_exec(asio::ip::tcp::acceptor&, const asio::ip::tcp&);

asio::awaitable<std::error_code> connect_close_on_exec(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& to) {
    std::error_code ec = open_close_on_exec(socket, to.protocol());
    if (!ec) co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

asio::awaitable<asio::ip::tcp::socket> connect_first(const asio::ip::tcp::resolver::results_type& addresses) {
    auto ex = co_await asio::this_coro::executor;
    // This value is what gets thrown when the list is empty, as the loop then never sets it.
    std::error_code ec = asio::error::not_found;
    for (const auto& a : addresses) {
        asio::ip::tcp::socket socket(ex);
        ec = co_await connect_close_on_exec(socket, a.endpoint());
        if (!ec) co_return socket;
    }
    throw std::system_error(ec);
}

}  // namespace vrlq
