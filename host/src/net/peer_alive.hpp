#pragma once
// The watch over a phone's link, run on its real socket: pings, looks at
// what the kernel says of the connection, and does what `PhoneWatch`
// decides. When and why a phone goes quiet, is served again, is reset or
// loses its connection is told in net/phone_watch.hpp. For transport units
// only (it includes the WebSocket layer).
#include <chrono>
#include <cstdint>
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
#include "net/phone_watch.hpp"

namespace morvik {

// Sets `kPeerKeptMax` and `kPeerRetransmitMax` on a peer's socket: false
// where the kernel refuses the cap (before 6.15).
bool tcp_peer_limits(boost::asio::ip::tcp::socket& socket);
// Sets the longest wait between two retransmissions on a peer's socket:
// false where the kernel refuses it.
bool tcp_retransmit_max(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds most);
// Has the kernel try at once to send what waits unsent on the socket (the
// PC's own link was down), rather than at its next probe.
void tcp_push_waiting(boost::asio::ip::tcp::socket& socket);

// What the kernel says of the socket's connection; none when it does not say.
std::optional<TcpLook> tcp_look(boost::asio::ip::tcp::socket& socket);

// ICMP echo requests to one address, on an unprivileged ping socket (where
// the system allows them: net.ipv4.ping_group_range). Made only while needed.
class EchoProbe {
public:
    EchoProbe() = default;
    ~EchoProbe();
    EchoProbe(const EchoProbe&) = delete;
    EchoProbe& operator=(const EchoProbe&) = delete;

    // Sends a request to `to` (opening the socket at the first): false when
    // the system does not let the host send one.
    bool send(const boost::asio::ip::address& to);
    // Whether an answer has arrived since the last call.
    bool answered();
    void close();

private:
    int fd_ = -1;
    bool v6_ = false;
    std::uint16_t seq_ = 0;
};

// How the log names the peer of `socket` ("the phone at 10.0.0.7").
std::string peer_named(boost::asio::ip::tcp::socket& socket);

// The log lines of the watch, and what it does to the socket.
void peer_link_gone(std::string_view tag, boost::asio::ip::tcp::socket& socket);
void peer_quiet_said(std::string_view tag, boost::asio::ip::tcp::socket& socket, bool quiet);
// Logs what was seen and resets the connection (a TCP reset, which its end
// learns at once), so that it connects again.
void peer_link_reset(std::string_view tag, boost::asio::ip::tcp::socket& socket, const ResetSeen& seen);
void peer_link_broke(std::string_view tag, std::string_view peer);
// Said once a run: the kernel takes no retransmission cap and no echo
// request can be sent, so a return after a long dropout is seen late.
void peer_echo_refused(std::string_view tag);

// Runs the watch over the peer of `ws` while the WebSocket is open: pings it
// every `kPeerPingEvery` and looks at its connection every `kPeerLookEvery`
// (faster while a return is judged). Silence is read from the kernel rather
// than from the session's reader, so an answer counts even while the session
// is busy or blocked in a write. `keep` holds the stream alive while the
// watch runs; started on the stream's strand once its handshake is done, it
// ends within a look of the WebSocket leaving the open state (a close begun,
// the socket closed, the system giving the connection up).
template <class Keep, class Ws>
boost::asio::awaitable<void> ws_peer_watch(std::shared_ptr<Keep> keep, Ws& ws, std::string tag, bool capped,
                                           PeerWatchHooks hooks) {
    using Clock = std::chrono::steady_clock;
    auto ex = co_await boost::asio::this_coro::executor;
    auto& socket = boost::beast::get_lowest_layer(ws).socket();
    boost::asio::steady_timer timer(ex);
    struct Watch {
        Watch(Clock::time_point now, bool capped) : phone(now, capped), last_ping(now) {}
        PhoneWatch phone;
        bool pinging = false;  // a ping still waiting behind a write is not joined by more
        Clock::time_point last_ping;
    };
    auto watch = std::make_shared<Watch>(Clock::now(), capped);
    const std::string peer = peer_named(socket);
    boost::system::error_code ec;
    const auto address = socket.remote_endpoint(ec).address();
    EchoProbe echo;
    Clock::time_point last_echo{};
    bool echo_refused = false;
    std::chrono::milliseconds cap = kPeerRetransmitMax;
    for (;;) {
        timer.expires_after(watch->phone.deciding() ? kPeerLookDeciding : kPeerLookEvery);
        auto wait_op = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_await std::move(wait_op);
        if (!ws.is_open() || !socket.is_open()) co_return;
        const Clock::time_point now = Clock::now();
        std::optional<TcpLook> t = tcp_look(socket);
        if (t && t->ended) {
            // Ended under a quiet peer, the system gave it up; otherwise the
            // peer closed or reset it, which its session tells.
            if (watch->phone.quiet()) peer_link_broke(tag, peer);
            co_return;
        }
        if (t && t->outstanding > 0 && t->in_flight == 0) tcp_push_waiting(socket);
        if (echo.answered()) watch->phone.echo_answered(now);
        const bool holding = hooks.holding && hooks.holding();
        const WatchStep step = t ? watch->phone.look(now, *t, holding) : WatchStep::none;
        if (step == WatchStep::close) {
            peer_link_gone(tag, socket);
            co_return;
        }
        if (step == WatchStep::reset) {
            peer_link_reset(tag, socket, watch->phone.reset_seen());
            co_return;
        }
        if (step == WatchStep::go_quiet || step == WatchStep::serve_again) {
            const bool q = step == WatchStep::go_quiet;
            peer_quiet_said(tag, socket, q);
            if (hooks.quiet) hooks.quiet(q);
        }
        if (!watch->phone.echoing()) {
            echo.close();
        } else if (!echo_refused && now - last_echo >= kPeerEchoEvery && !ec) {
            last_echo = now;
            if (!echo.send(address)) {
                echo_refused = true;
                peer_echo_refused(tag);
            }
        }
        if (capped && watch->phone.retransmit_max() != cap) {
            cap = watch->phone.retransmit_max();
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
                              watch->phone.ping_written(Clock::now(), t->acked + t->outstanding);
                      }));
    }
}

}  // namespace morvik
