#pragma once
// The TCP socket under the host's WebSocket clients (the engine link and the
// one-shot client), for transport units only.
//
// When the peer sends a close frame, or something the WebSocket layer refuses
// (text that is not UTF-8, a reserved opcode, a masked frame, an absurd
// length), Beast answers with its own close frame and then tears the
// connection down. For a client its teardown waits, without a time limit,
// until the peer ends the TCP connection, and holds up the pending read and
// every write meanwhile: a peer that keeps the connection open leaves a dead
// link that looks alive. Through this socket the teardown ends the connection
// at once, so the read ends straight away with the close or the transport's
// error.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace morvik {

class WsClientSocket : public boost::asio::ip::tcp::socket {
public:
    using boost::asio::ip::tcp::socket::basic_stream_socket;
};

// Found by argument-dependent lookup in place of Beast's own teardown.
inline void teardown(boost::beast::role_type, WsClientSocket& socket, boost::system::error_code& ec) {
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type role, WsClientSocket& socket, Handler&& handler) {
    boost::system::error_code ec;
    teardown(role, socket, ec);
    boost::asio::post(socket.get_executor(), boost::beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

}  // namespace morvik
