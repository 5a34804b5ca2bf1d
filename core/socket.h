#pragma once
// TCP sockets opened close-on-exec. Asio opens, connects and accepts without SOCK_CLOEXEC, so a
// program started meanwhile (the web engine's page process, a local shell, pkexec) would inherit
// the session's connection or a forward's listening port and keep them open after we close ours.
// Every TCP socket of the program is opened here.
#include <asio.hpp>

#include <system_error>

namespace vrlq {

// Opens `socket` (an asio socket or acceptor) for `protocol`, close-on-exec from the start.
template <class Socket>
std::error_code open_close_on_exec(Socket& socket, const typename Socket::protocol_type& protocol);

// Opens `socket` close-on-exec for the endpoint's protocol and connects it.
asio::awaitable<std::error_code> connect_close_on_exec(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& to);

// Tries each address in turn; the connected socket, or throws std::system_error with the last
// address's error (as asio::async_connect over a range does).
asio::awaitable<asio::ip::tcp::socket> connect_first(const asio::ip::tcp::resolver::results_type& addresses);

}  // namespace vrlq
