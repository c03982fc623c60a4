#pragma once
// Keeping watch over a peer that can vanish without a word: a phone on Wi-Fi
// whose battery dies, that walks out of range or switches to mobile data. Its
// link going down tells the PC nothing, and the kernel would only give up on
// the connection once its retransmissions ran out (about 15 minutes), with
// every key and press of the phone held all that time. For transport units
// only (it includes the WebSocket layer).
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/log.hpp"

namespace morvik {

// The peer is pinged this often, and its link is taken as gone once nothing
// at all has come from it for `kPeerSilenceMax`. Every WebSocket peer answers
// a ping by itself, a page in the background included, so only a link that
// is gone stays silent through three pings.
inline constexpr std::chrono::seconds kPeerPingEvery{2};
inline constexpr std::chrono::seconds kPeerSilenceMax{6};
// Data the kernel sent and the peer has not acknowledged for this long ends
// the connection there: a link that went while a write or the closing
// handshake was under way (the watch above has stopped by then) is let go in
// seconds, the connection's socket with it.
inline constexpr std::chrono::seconds kPeerUnackedMax{10};

// Sets `kPeerUnackedMax` on the socket (TCP_USER_TIMEOUT).
void tcp_unacked_limit(boost::asio::ip::tcp::socket& socket);

// How long ago the socket last received data from its peer, as the kernel
// counts it; none when the kernel does not say. Only the peer's own bytes
// count, not bare acknowledgements: behind a NAT or a proxy that answers TCP
// in the peer's place (a host in a VM or a container), those come from the
// proxy even when the phone is long gone.
std::optional<std::chrono::milliseconds> tcp_quiet_for(boost::asio::ip::tcp::socket& socket);

// Logs that the peer of `socket` said nothing for `kPeerSilenceMax` and
// closes the socket: the session's reader ends, and with it the session,
// which lets go of everything the peer held.
void peer_link_gone(std::string_view tag, boost::asio::ip::tcp::socket& socket);

// Pings the peer of `ws` every `kPeerPingEvery` while the WebSocket is open,
// and ends its link (`peer_link_gone`) once it has been silent for
// `kPeerSilenceMax`. Silence is read from the kernel rather than from the
// session's reader, so an answer counts even while the session is busy.
// `keep` holds the stream alive while the watch runs; started on the
// stream's strand once its handshake is done, it ends within a ping's time of
// the WebSocket leaving the open state (a close begun, the socket closed).
template <class Keep, class Ws>
boost::asio::awaitable<void> ws_peer_watch(std::shared_ptr<Keep> keep, Ws& ws, std::string_view tag) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto& socket = boost::beast::get_lowest_layer(ws).socket();
    boost::asio::steady_timer timer(ex);
    // One ping at a time: a ping still waiting behind a write on a link
    // that is gone is not joined by more.
    auto pinging = std::make_shared<bool>(false);
    for (;;) {
        timer.expires_after(kPeerPingEvery);
        auto wait_op = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_await std::move(wait_op);
        if (!ws.is_open() || !socket.is_open()) co_return;
        const std::optional<std::chrono::milliseconds> quiet = tcp_quiet_for(socket);
        if (quiet && *quiet >= kPeerSilenceMax) {
            peer_link_gone(tag, socket);
            co_return;
        }
        if (*pinging) continue;
        *pinging = true;
        ws.async_ping(boost::beast::websocket::ping_data{}, boost::asio::bind_executor(ex, [pinging, keep](const boost::system::error_code&) {
                          *pinging = false;
                      }));
    }
}

}  // namespace morvik
