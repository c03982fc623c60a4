#pragma once
// The TCP socket under the host's WebSocket clients (the engine link and the
// one-shot client), and the time limit on the closing handshake of its
// WebSocket servers; for transport units only.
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
#include <chrono>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>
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

// Every message goes out as one frame. Left to itself the WebSocket layer
// cuts a message at its 4 KB write buffer into a frame and continuations, one
// send each: a big reply crossed the wire in a hundred pieces. Set on every
// WebSocket of the host, server and client, when it is made.
template <class Ws>
void ws_one_frame_per_message(Ws& ws) {
    ws.auto_fragment(false);
}

// How long the closing handshake of a server WebSocket may take once the
// peer's close frame came.
inline constexpr std::chrono::seconds kWsCloseDeadline{5};

// After a peer's close frame a server WebSocket answers it and then waits,
// without a time limit, for the peer to end the TCP connection; the pending
// read and every write wait with it. A peer that keeps the connection open
// would hold its session for ever. Called once the handshake is done: from a
// close frame on, the connection has `limit` to end, then its socket is
// closed, which ends the read. `timer` runs on the strand of the stream's
// operations and lives as long as `ws`.
template <class Ws>
void ws_close_deadline(Ws& ws, boost::asio::steady_timer& timer,
                       std::chrono::steady_clock::duration limit = kWsCloseDeadline) {
    ws.control_callback([&ws, &timer, limit](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
        if (kind != boost::beast::websocket::frame_type::close) return;
        timer.expires_after(limit);
        timer.async_wait([&ws](const boost::system::error_code& ec) {
            if (ec) return;  // cancelled: the stream is gone or going
            boost::system::error_code ignored;
            boost::beast::get_lowest_layer(ws).socket().close(ignored);
        });
    });
}

}  // namespace morvik
