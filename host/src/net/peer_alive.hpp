#pragma once
// Keeping watch over a peer that can vanish without a word: a phone on Wi-Fi
// whose battery dies, that walks out of range or switches to mobile data. Its
// link going down tells the PC nothing, and the kernel would only give up on
// the connection once its retransmissions ran out (about 15 minutes), with
// every key and press of the phone held all that time.
//
// What is ordinary on Wi-Fi is not a vanishing: a link gone for a few seconds
// (a wall, a microwave, a hand-over between access points), a big frame still
// crossing a slow link, an app that does not read while in the background.
// So the watch does two things at two paces. A phone silent for
// `kPeerSilenceMax` goes quiet (its presses released, its keys up, its page
// no longer counted as shown) while its connection stays open: when it
// speaks again it is served on the same connection and its taps run. A quiet
// phone whose link carries again but that cannot speak on its connection
// (what it sent during the dropout waits on its own back-off) has it reset,
// so that it connects again at once. Only a phone silent for `kPeerKeptMax`
// loses its connection otherwise. For transport units only (it includes the
// WebSocket layer).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
#include "net/peer_keeping.hpp"

namespace morvik {

// Sets `kPeerKeptMax` and `kPeerRetransmitMax` on a peer's socket.
void tcp_peer_limits(boost::asio::ip::tcp::socket& socket);
// Sets the longest wait between two retransmissions on a peer's socket
// (kernels from 6.15; older ones keep their own pace).
void tcp_retransmit_max(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds most);

// What the kernel says of the socket's connection; none when it does not say.
std::optional<TcpLook> tcp_look(boost::asio::ip::tcp::socket& socket);

// Logs that the peer of `socket` said nothing for `kPeerKeptMax` and closes
// the socket: the session's reader ends, and with it the session.
void peer_link_gone(std::string_view tag, boost::asio::ip::tcp::socket& socket);

// The log line when the peer goes quiet (true) or is heard again (false).
void peer_quiet_said(std::string_view tag, boost::asio::ip::tcp::socket& socket, bool quiet);

// Logs that the quiet peer of `socket` is reachable again but cannot speak
// on its connection, and resets the connection (a TCP reset, which its end
// learns at once), so that it connects again.
void peer_link_reset(std::string_view tag, boost::asio::ip::tcp::socket& socket);

// How the log names the peer of `socket` ("the phone at 10.0.0.7").
std::string peer_named(boost::asio::ip::tcp::socket& socket);

// Logs that the system gave up the connection to `peer` (as `peer_named`
// said it while it was open): the network carried nothing of it for too
// long; its end learns it at its next word.
void peer_link_broke(std::string_view tag, std::string_view peer);

// Pings the peer of `ws` every `kPeerPingEvery` while the WebSocket is open
// and looks at its connection every `kPeerLookEvery` (`PeerKeeping`): tells
// `quiet` (true) once the peer has been silent for `kPeerSilenceMax` and
// (false) once it speaks again; resets its connection when its link carries
// again but it cannot speak on it; ends its link (`peer_link_gone`) once it
// has been silent for `kPeerKeptMax`; and keeps the socket's retransmission
// cap where the reckoning wants it. Silence is read from the kernel rather
// than from the session's reader, so an answer counts even while the session
// is busy or blocked in a write. `keep` holds the stream alive while the
// watch runs; started on the stream's strand once its handshake is done, it
// ends within a look of the WebSocket leaving the open state (a close begun,
// the socket closed, the system giving the connection up); `quiet` is called
// on that strand.
template <class Keep, class Ws>
boost::asio::awaitable<void> ws_peer_watch(std::shared_ptr<Keep> keep, Ws& ws, std::string tag,
                                           std::function<void(bool)> quiet) {
    using Clock = std::chrono::steady_clock;
    auto ex = co_await boost::asio::this_coro::executor;
    auto& socket = boost::beast::get_lowest_layer(ws).socket();
    boost::asio::steady_timer timer(ex);
    struct Watch {
        explicit Watch(Clock::time_point now) : keeping(now), last_ping(now) {}
        PeerKeeping keeping;
        bool pinging = false;  // a ping still waiting behind a write is not joined by more
        Clock::time_point last_ping;
    };
    auto watch = std::make_shared<Watch>(Clock::now());
    const std::string peer = peer_named(socket);
    std::chrono::milliseconds cap = kPeerRetransmitMax;
    for (;;) {
        timer.expires_after(kPeerLookEvery);
        auto wait_op = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_await std::move(wait_op);
        if (!ws.is_open() || !socket.is_open()) co_return;
        const Clock::time_point now = Clock::now();
        std::optional<TcpLook> t = tcp_look(socket);
        if (t && t->ended) {
            // Ended under a quiet peer, the system gave it up; otherwise the
            // peer closed or reset it, which its session tells.
            if (watch->keeping.quiet()) peer_link_broke(tag, peer);
            co_return;
        }
        const PeerTurn turn = t ? watch->keeping.look(now, *t) : PeerTurn::none;
        if (turn == PeerTurn::end) {
            peer_link_gone(tag, socket);
            co_return;
        }
        if (turn == PeerTurn::reset) {
            peer_link_reset(tag, socket);
            co_return;
        }
        if (turn == PeerTurn::quiet || turn == PeerTurn::heard) {
            const bool q = turn == PeerTurn::quiet;
            peer_quiet_said(tag, socket, q);
            if (quiet) quiet(q);
        }
        if (watch->keeping.retransmit_max() != cap) {
            cap = watch->keeping.retransmit_max();
            tcp_retransmit_max(socket, cap);
        }
        if (watch->pinging || now - watch->last_ping < kPeerPingEvery) continue;
        watch->pinging = true;
        watch->last_ping = now;
        ws.async_ping(boost::beast::websocket::ping_data{},
                      boost::asio::bind_executor(ex, [watch, keep, &socket](const boost::system::error_code& ec) {
                          watch->pinging = false;
                          if (ec || !socket.is_open()) return;
                          if (std::optional<TcpLook> t = tcp_look(socket))
                              watch->keeping.ping_written(Clock::now(), t->acked + t->outstanding);
                      }));
    }
}

}  // namespace morvik
