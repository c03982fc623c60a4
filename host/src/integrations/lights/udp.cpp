/*
 * Gives the lights a UDP socket as coroutines over Boost.Asio. A socket must come from the bind
 * step before anything else is called on it, since the other methods use the shared state without
 * testing it. Sending turns the host into an address first, then waits for one datagram to leave.
 * Receiving pits one read against a timer, and whichever ends first settles the result. Failures
 * come back as values or are dropped, depending on the method.
 */
#include "integrations/lights/udp.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/name_lookup.hpp"
#include "net/socket_open.hpp"

namespace morvik {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Held by shared_ptr so that a send or receive still suspended keeps the socket object alive after
// its UdpSocket is gone.
struct UdpSocket::Impl {
    explicit Impl(asio::any_io_executor ex) : socket(ex) {}
    udp::socket socket;
};

UdpSocket::UdpSocket() = default;
// Closes explicitly, because a suspended operation may hold another share of the Impl: the close
// makes that operation finish with an error. A moved-from socket has no Impl and is passed over.
UdpSocket::~UdpSocket() {
    if (impl_) {
        boost::system::error_code ec;
        impl_->socket.close(ec);
    }
}
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;

asio::awaitable<Result<UdpSocket>> UdpSocket::bind(std::string address, uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    UdpSocket s;
    s.impl_ = std::make_shared<Impl>(ex);
    boost::system::error_code ec;
    asio::ip::address addr = asio::ip::make_address(address, ec);
    if (ec) co_return fail(ec.message());
    // The socket is IPv4 only, so an IPv6 address parses above but fails at the bind below.
    ec = open_socket(s.impl_->socket, udp::v4());
    if (ec) co_return fail(ec.message());
    s.impl_->socket.bind(udp::endpoint(addr, port), ec);
    if (ec) co_return fail(ec.message());
    co_return s;
}

void UdpSocket::allow_broadcast() {
    boost::system::error_code ec;
    impl_->socket.set_option(asio::socket_base::broadcast(true), ec);
}

void UdpSocket::join_multicast(std::string_view group) {
    boost::system::error_code ec;
    asio::ip::address g = asio::ip::make_address(std::string(group), ec);
    if (ec) return;
    impl_->socket.set_option(asio::ip::multicast::join_group(g), ec);
    impl_->socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
}

// Useful after binding to port 0, where the system picks the port. 0 means that the endpoint could
// not be read.
uint16_t UdpSocket::local_port() const {
    boost::system::error_code ec;
    auto ep = impl_->socket.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

asio::awaitable<std::vector<std::string>> udp_resolve(std::string host) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    asio::ip::address addr = asio::ip::make_address(host, ec);
    if (!ec) {
        out.push_back(addr.to_string());
        co_return out;
    }
    net::LookupAsk ask{std::move(host), "0"};
    ask.datagram = true;
    ask.v4_only = true;
    auto op = net::name_lookup(std::move(ask));
    net::LookupResult results = co_await std::move(op);
    if (!results) co_return out;
    for (const net::LookupFound& r : *results) out.push_back(r.address.to_string());
    co_return out;
}

asio::awaitable<Status> UdpSocket::send_to(std::string host, uint16_t port, std::string bytes) {
    auto resolve_op = udp_resolve(host);
    std::vector<std::string> addrs = co_await std::move(resolve_op);
    if (addrs.empty()) co_return fail(host + " does not resolve");
    boost::system::error_code ec;
    // Only the first address is tried. Its text was written from an address object, so the parse
    // error is not looked at.
    udp::endpoint to(asio::ip::make_address(addrs.front(), ec), port);
    // This share outlives the suspension below. The buffer owns nothing: `bytes` stays valid
    // because it lives in this coroutine's frame.
    std::shared_ptr<Impl> impl = impl_;
    auto op = impl->socket.async_send_to(asio::buffer(bytes), to, asio::as_tuple(asio::use_awaitable));
    auto [sec, n] = co_await std::move(op);
    if (sec) co_return fail(sec.message());
    (void)n;
    co_return Status{};
}

asio::awaitable<std::optional<Datagram>> UdpSocket::receive(std::chrono::steady_clock::time_point deadline,
                                                            std::size_t max) {
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Impl> impl = impl_;
    // The timer cancels the receive at the deadline; it holds the socket, so
    // a late firing never touches a closed one.
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    // Cancelling a timer cannot call back a handler that is already queued. The flag stops such a
    // handler from cancelling a later receive on the same socket.
    auto done = std::make_shared<std::atomic<bool>>(false);
    timer->async_wait([impl, done](const boost::system::error_code& ec) {
        if (ec || done->load()) return;
        boost::system::error_code ignored;
        impl->socket.cancel(ignored);
    });
    std::string buf(max, '\0');
    udp::endpoint from;
    auto op = impl->socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    done->store(true);
    timer->cancel();
    // The deadline's cancel arrives here as an error too, so a timeout and a failed receive look
    // the same to the caller.
    if (ec) co_return std::nullopt;
    buf.resize(n);
    co_return Datagram{std::move(buf), from.address().to_string(), from.port()};
}

}  // namespace morvik
