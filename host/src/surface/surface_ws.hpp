#pragma once
// The WebSocket of one surface on the loopback surface port, as the
// connection task hands it to the surface session after the handshake.
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace morvik {

struct SurfaceWs {
    explicit SurfaceWs(boost::asio::ip::tcp::socket socket) : ws(std::move(socket)) {}
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
    // Bounds the closing handshake (`ws_close_deadline`); made on the
    // session's strand.
    std::optional<boost::asio::steady_timer> close_timer;
};

}  // namespace morvik

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "surface/connection.hpp"

namespace morvik {

// The task of one accepted connection: the handshake (the Origin check
// refuses foreign pages with 403), the peer's kind, then `run`. A peer that
// is not on this PC is served only while the host runs a phone rig.
boost::asio::awaitable<void> surface_ws_connection(boost::asio::ip::tcp::socket socket,
                                                   boost::asio::ip::tcp::endpoint peer,
                                                   std::shared_ptr<const SurfacePort> port, SurfaceSessionRun run);

}  // namespace morvik
