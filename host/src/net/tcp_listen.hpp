#pragma once
// Binding a TCP listener to a "host:port" text, for the host's own ports, and
// what every TCP socket of the host shares: Nagle off, and accept loops that
// stay quiet through a shortage of descriptors.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "core/log.hpp"

namespace morvik {

// "host:port" split at the last ":" ("[v6]:port" keeps its brackets off the
// host); none when there is no ":".
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view address);

// Binds and listens on `address`: an IP literal with its port directly; a
// host name is resolved (off the run time's threads) and its addresses are
// tried in order, the first that binds being kept. Errors: the system's bind
// error (of the last attempt), or "could not resolve to any address".
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> tcp_listen(std::string address);

// The peer is on this PC: IPv4 127.0.0.0/8, or exactly ::1 (an IPv4-mapped
// IPv6 address is not).
bool is_loopback_peer(const boost::asio::ip::address& a);

// The account that owns a loopback peer's socket, `peer` being its end and
// `local` ours; none when the system does not list it.
std::optional<unsigned> loopback_peer_owner(const boost::asio::ip::tcp::endpoint& peer,
                                            const boost::asio::ip::tcp::endpoint& local);
// A loopback peer whose socket belongs to the account this host runs as:
// this PC's own window or client. Another account's process on this PC is
// no more trusted than a peer from the network.
bool is_own_loopback_peer(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& local);

// After an accept that failed for want of file descriptors or memory, the
// pending connection is still queued: accepting again at once would only
// fail again, so the accept loop waits this long first.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};
// The accept error is one that lasts until something is freed.
bool accept_error_lasts(const boost::system::error_code& ec);

// An error of the socket layer in the system's words.
Error socket_error(const boost::system::error_code& ec);

// Turns Nagle off: a message's last segment goes out at once instead of
// waiting for the peer's delayed acknowledgement of the one before (tens of
// milliseconds on every reply longer than a segment). Every TCP socket the
// host accepts or opens gets it.
void tcp_no_delay(boost::asio::ip::tcp::socket& socket);

// Sends the acknowledgement of what was just read now rather than with the
// next write or the kernel's delayed-acknowledgement timer. A peer that keeps
// Nagle on (OBS's own server does) holds every small message written while
// its last one is unacknowledged: an event right after a reply waited about
// 20 ms for our acknowledgement. Called after each read of a client
// connection to an application; cheap when nothing is due.
void tcp_ack_now(boost::asio::ip::tcp::socket& socket);

// The failures of one accept loop. A failure that lasts until something is
// freed (`accept_error_lasts`) comes back on every retry: the first of such a
// spell is logged as "[tag] {failed_text}: {error}", the rest only counted,
// and the spell's end is logged once, with the count, by the first accept
// that works again. Other failures are logged each time.
class AcceptFailures {
public:
    AcceptFailures(std::string tag, std::string failed_text);
    // After a failed accept: whether the loop waits `kAcceptBackoff` first.
    bool failed(const boost::system::error_code& ec);
    // After an accept that worked: ends a spell and readies the socket
    // (close-on-exec, Nagle off).
    void accepted(boost::asio::ip::tcp::socket& socket);

private:
    std::string tag_;
    std::string failed_text_;
    LogSpell spell_;
};

}  // namespace morvik
