#pragma once
// Name resolution and a TCP connection for the HTTP clients, with the
// attempt's closer kept pointing at what is open. Transport units only.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/attempt.hpp"

namespace morvik::net {

using tcp = asio::ip::tcp;

// A connected socket on the calling coroutine's executor, or the operating
// system's description of what failed.
asio::awaitable<std::expected<tcp::socket, std::string>> tcp_open(std::string host, std::string port,
                                                                   CloserScope& closer);

// Whether `raw` already holds more than a head may be without its end.
bool head_overlong(std::string_view raw);

}  // namespace morvik::net
