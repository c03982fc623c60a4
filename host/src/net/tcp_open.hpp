#pragma once
// Name resolution and a TCP connection for the HTTP clients, with the
// attempt's closer kept pointing at what is open. Transport units only.
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/attempt.hpp"
#include "net/name_lookup.hpp"

namespace morvik::net {

using tcp = asio::ip::tcp;

// The addresses to try for `host` and `port`, or why there are none: a
// numeric address and port as they stand, a name looked up beside every
// other lookup (`name_lookup`), within `kNameLookupLimit` and until the
// attempt's closer runs.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, boost::system::error_code>> tcp_endpoints(
    std::string host, std::string port, CloserScope* closer = nullptr);

// What a lookup found, as TCP endpoints.
std::vector<tcp::endpoint> tcp_endpoints_of(const std::vector<LookupFound>& found);

// Connects `socket` to the first of `endpoints` that takes the connection,
// each try on a socket opened close-on-exec (Asio's own connect opens them
// without). The error of the last try, not_found when there was none, and
// operation_aborted once the socket was closed or the wait cancelled.
asio::awaitable<boost::system::error_code> tcp_connect(tcp::socket& socket, std::vector<tcp::endpoint> endpoints);

// A connected socket on the calling coroutine's executor, or the operating
// system's description of what failed.
asio::awaitable<std::expected<tcp::socket, std::string>> tcp_open(std::string host, std::string port,
                                                                   CloserScope& closer);

// Whether `raw` already holds more than a head may be without its end.
bool head_overlong(std::string_view raw);

}  // namespace morvik::net
