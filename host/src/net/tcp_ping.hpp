#pragma once
// How long a TCP connection to a host takes: resolving and connecting within
// a time limit, then closing at once without sending anything.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace morvik {

// The time from the start to the connection, in whole milliseconds; none
// when the name does not resolve, nothing accepts, or `limit` passes first.
// `addresses`: the host's numeric addresses, looked up before and tried in
// turn in place of a lookup here.
boost::asio::awaitable<std::optional<uint64_t>> tcp_connect_ms(std::string host, uint16_t port,
                                                               std::chrono::steady_clock::duration limit,
                                                               std::vector<std::string> addresses = {});

}  // namespace morvik
