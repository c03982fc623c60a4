/*
 * Carries one accepted TCP connection from its HTTP request to a running surface session. Whether
 * the peer counts as this PC is settled first, since that sets the handshake deadline and the
 * message limit. The request is then read, its Origin checked and the WebSocket accepted, and
 * `session_start_for` decides whether and how the peer is served. A failure on the way ends the
 * coroutine, and the socket closes with the object that owns it.
 */
#include "surface/surface_ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.hpp"
#include "net/tcp_listen.hpp"

namespace morvik {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string peer_text(const tcp::endpoint& e) {
    std::string a = e.address().to_string();
    return e.address().is_v6() ? fmt::format("[{}]:{}", a, e.port()) : fmt::format("{}:{}", a, e.port());
}

}  // namespace

std::optional<SessionStart> session_start_for(const asio::ip::address& peer,
                                              const std::function<std::optional<std::string>()>& phone_key,
                                              bool other_account) {
    if (is_loopback_peer(peer) && !other_account) return SessionStart{};
    // An empty `phone_key` function and one that returns no key end the same way: the peer is not
    // served.
    std::optional<std::string> key;
    if (phone_key) key = phone_key();
    if (!key) return std::nullopt;
    return SessionStart{std::move(key), true, true};
}

// The arguments are taken by value because the coroutine outlives the call that starts it;
// references could dangle after the first suspension.
asio::awaitable<void> surface_ws_connection(tcp::socket socket, tcp::endpoint peer,
                                            std::shared_ptr<const SurfacePort> port, SurfaceSessionRun run) {
    auto conn = std::make_unique<SurfaceWs>(std::move(socket));
    auto& ws = conn->ws;

    // This PC's own surfaces may take their time over the handshake. A peer
    // from the network gets a deadline, so connections that never finish it
    // cannot pile up.
    // A loopback peer of another account on this PC gets a phone's rules.
    bool other_account = false;
    if (is_loopback_peer(peer.address())) {
        boost::system::error_code lec;
        tcp::endpoint local = ws.next_layer().socket().local_endpoint(lec);
        if (!lec && !is_own_loopback_peer(peer, local)) {
            other_account = true;
            // Looked up for the log line alone; how the peer is treated is already settled.
            auto owner = loopback_peer_owner(peer, local);
            logf("surface", "{} belongs to another account ({}): handled as a peer from the network",
                 peer_text(peer), owner ? fmt::format("uid {}", *owner) : std::string("its owner unknown"));
        }
    }
    const bool from_this_pc = is_loopback_peer(peer.address()) && !other_account;
    // The deadline covers the request, a refusal and the WebSocket accept together, until
    // `expires_never` lifts it.
    if (!from_this_pc) ws.next_layer().expires_after(kPhoneHandshakeDeadline);
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto read_op = http::async_read(ws.next_layer(), buffer, req, asio::as_tuple(asio::use_awaitable));
    auto [rec, rn] = co_await std::move(read_op);
    if (rec) co_return;

    std::optional<std::string_view> origin;
    if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
    std::optional<WindowAddress> window;
    if (origin && port && port->window_address) window = port->window_address();
    // The refusal has to come before the accept, while the connection still speaks HTTP and can
    // carry a readable 403 answer.
    if (!ws_origin_check(origin, window)) {
        http::response<http::string_body> res{http::status::forbidden, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = std::string(kOriginRefusedText);
        res.keep_alive(false);
        res.prepare_payload();
        auto write_op = http::async_write(ws.next_layer(), res, asio::as_tuple(asio::use_awaitable));
        co_await std::move(write_op);
        boost::system::error_code ignored;
        ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
    }

    // A phone's frames are small; only the PC's window sends whole decks.
    ws.read_message_max(from_this_pc ? kSurfaceMessageMax : kPhoneMessageMax);
    // Turns off the WebSocket layer's own timers, so a quiet surface is not dropped for being
    // idle.
    ws.set_option(websocket::stream_base::timeout{
        websocket::stream_base::none(), websocket::stream_base::none(), false});
    auto accept_op = ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    auto [aec] = co_await std::move(accept_op);
    if (aec) co_return;
    // Without this, the handshake deadline would keep running and cut a phone's session off.
    ws.next_layer().expires_never();

    auto start = session_start_for(peer.address(), port ? port->phone_key : nullptr, other_account);
    if (!start) co_return;  // no phone rig: the TCP connection just closes, without a close frame
    // The session takes over `conn`, and with it the socket, so `ws` must not be used after this.
    if (run) {
        auto session_op = run(std::move(conn), std::move(*start));
        co_await std::move(session_op);
    }
}

}  // namespace morvik
