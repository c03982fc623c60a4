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
// `kPeerSilenceMax` is let go of (its presses released, its keys up, its page
// no longer counted as shown) while its connection stays open: when it is
// heard again it is served on the same connection and its taps run. Only a
// phone silent for `kPeerKeptMax` loses its connection. For transport units
// only (it includes the WebSocket layer).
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
#include "net/peer_silence.hpp"

namespace morvik {

// The peer is pinged this often (one ping at a time), and its connection
// looked at this often.
inline constexpr std::chrono::seconds kPeerPingEvery{1};
inline constexpr std::chrono::milliseconds kPeerLookEvery{250};
// Silent this long (`PeerSilence`), the peer is let go of. After a dropout
// of up to 5 s, TCP's retransmission back-off alone can keep the peer's
// answer away for 6 to 7 s after the link went (more on a link whose round
// trip varies), so a shorter bound would release holds under a finger.
inline constexpr std::chrono::seconds kPeerSilenceMax{9};
// Silent this long, its connection ends. The same bound is the kernel's
// limit on data left unacknowledged (TCP_USER_TIMEOUT), so a link that went
// while a write or the closing handshake was under way is let go too.
inline constexpr std::chrono::minutes kPeerKeptMax{5};
// The longest wait between two retransmissions. Left to itself the kernel
// doubles it after each, up to two minutes, so an idle phone back after a
// dropout of a minute would hear from the host only some 40 s later; capped,
// within 10 s (kernels from 6.15; older ones keep their own pace). The cap
// does not touch the first 6 s of a dropout, and no lower one is taken: where
// the PC itself cannot send (its own link down), the kernel gives up after
// 15 such waits, which with 10 s is nearly two minutes.
inline constexpr std::chrono::milliseconds kPeerRetransmitMax{10'000};

// Sets `kPeerKeptMax` and `kPeerRetransmitMax` on a peer's socket.
void tcp_peer_limits(boost::asio::ip::tcp::socket& socket);

// What the kernel says of the socket's connection; none when it does not say.
std::optional<TcpLook> tcp_look(boost::asio::ip::tcp::socket& socket);

// Logs that the peer of `socket` said nothing for `kPeerKeptMax` and closes
// the socket: the session's reader ends, and with it the session.
void peer_link_gone(std::string_view tag, boost::asio::ip::tcp::socket& socket);

// The log line when the peer goes quiet (true) or is heard again (false).
void peer_quiet_said(std::string_view tag, boost::asio::ip::tcp::socket& socket, bool quiet);

// Pings the peer of `ws` every `kPeerPingEvery` while the WebSocket is open
// and tells `quiet` (true) once the peer has been silent for
// `kPeerSilenceMax`, and (false) when it is heard again; ends its link
// (`peer_link_gone`) once it has been silent for `kPeerKeptMax`. Silence is
// read from the kernel rather than from the session's reader, so an answer
// counts even while the session is busy or blocked in a write. `keep` holds
// the stream alive while the watch runs; started on the stream's strand once
// its handshake is done, it ends within a look of the WebSocket leaving the
// open state (a close begun, the socket closed); `quiet` is called on that
// strand.
template <class Keep, class Ws>
boost::asio::awaitable<void> ws_peer_watch(std::shared_ptr<Keep> keep, Ws& ws, std::string tag,
                                           std::function<void(bool)> quiet) {
    using Clock = std::chrono::steady_clock;
    auto ex = co_await boost::asio::this_coro::executor;
    auto& socket = boost::beast::get_lowest_layer(ws).socket();
    boost::asio::steady_timer timer(ex);
    struct Watch {
        explicit Watch(Clock::time_point now) : silence(now), last_ping(now) {}
        PeerSilence silence;
        bool pinging = false;  // a ping still waiting behind a write is not joined by more
        Clock::time_point last_ping;
    };
    auto watch = std::make_shared<Watch>(Clock::now());
    bool was_quiet = false;
    for (;;) {
        timer.expires_after(kPeerLookEvery);
        auto wait_op = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_await std::move(wait_op);
        if (!ws.is_open() || !socket.is_open()) co_return;
        const Clock::time_point now = Clock::now();
        if (std::optional<TcpLook> t = tcp_look(socket)) watch->silence.look(now, *t);
        const std::chrono::milliseconds silent = watch->silence.silent_for();
        if (silent >= kPeerKeptMax) {
            peer_link_gone(tag, socket);
            co_return;
        }
        if (const bool q = silent >= kPeerSilenceMax; q != was_quiet) {
            was_quiet = q;
            peer_quiet_said(tag, socket, q);
            if (quiet) quiet(q);
        }
        if (watch->pinging || now - watch->last_ping < kPeerPingEvery) continue;
        watch->pinging = true;
        watch->last_ping = now;
        ws.async_ping(boost::beast::websocket::ping_data{},
                      boost::asio::bind_executor(ex, [watch, keep, &socket](const boost::system::error_code& ec) {
                          watch->pinging = false;
                          if (ec || !socket.is_open()) return;
                          if (std::optional<TcpLook> t = tcp_look(socket))
                              watch->silence.ping_written(Clock::now(), t->acked + t->outstanding);
                      }));
    }
}

}  // namespace morvik
