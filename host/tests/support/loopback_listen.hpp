#pragma once
// Opens an acceptor on 127.0.0.1 at a port of the system's choosing, for the
// fake servers of the tests; gives the port.
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

namespace morvik::test {

inline std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    return acceptor.local_endpoint().port();
}

}  // namespace morvik::test
