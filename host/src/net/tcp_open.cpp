/*
 * Gets from a host and port text to a connected socket in two awaited steps, first the lookup and
 * then a try at each address in turn. Each step points the caller's closer at what is pending, a
 * lookup or a socket, and empties it when done, so an abort from outside ends the wait. Failures
 * travel as return values, and a socket closed or cancelled during a connect ends the whole
 * attempt.
 */
#include "net/tcp_open.hpp"

#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_reply.hpp"
#include "net/socket_open.hpp"
#include "net/tcp_listen.hpp"

namespace morvik::net {

asio::awaitable<std::expected<std::vector<tcp::endpoint>, boost::system::error_code>> tcp_endpoints(
    std::string host, std::string port, CloserScope* closer) {
    std::shared_ptr<NameLookupStop> stop;
    if (closer) {
        stop = std::make_shared<NameLookupStop>();
        // The callback shares ownership of `stop`, so it stays valid whichever of the lookup and
        // the closer lets go last.
        closer->set([stop] { stop->stop(); });
    }
    auto lookup_op = name_lookup(LookupAsk{std::move(host), std::move(port)}, kNameLookupLimit, stop);
    LookupResult found = co_await std::move(lookup_op);
    if (closer) closer->set(nullptr);
    if (!found) co_return std::unexpected(found.error());
    co_return tcp_endpoints_of(*found);
}

std::vector<tcp::endpoint> tcp_endpoints_of(const std::vector<LookupFound>& found) {
    std::vector<tcp::endpoint> endpoints;
    endpoints.reserve(found.size());
    for (const LookupFound& at : found) endpoints.emplace_back(at.address, at.port);
    return endpoints;
}

asio::awaitable<boost::system::error_code> tcp_connect(tcp::socket& socket, std::vector<tcp::endpoint> endpoints) {
    boost::system::error_code ec = asio::error::not_found;
    for (const tcp::endpoint& at : endpoints) {
        boost::system::error_code ignored;
        // A socket whose connect failed is not used again: the next address may be of the other
        // family, so each try starts from a closed one.
        socket.close(ignored);
        if ((ec = open_socket(socket, at.protocol()))) continue;
        auto connect_op = socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
        std::tie(ec) = co_await std::move(connect_op);
        if (!ec) break;
        // Closed or cancelled by whoever gave up on the attempt: the next
        // address is not tried.
        if (ec == asio::error::operation_aborted || !socket.is_open()) co_return asio::error::operation_aborted;
    }
    co_return ec;
}

asio::awaitable<std::expected<tcp::socket, std::string>> tcp_open(std::string host, std::string port,
                                                                   CloserScope& closer) {
    auto ex = co_await asio::this_coro::executor;
    auto resolve_op = tcp_endpoints(std::move(host), std::move(port), &closer);
    auto endpoints = co_await std::move(resolve_op);
    if (!endpoints) co_return std::unexpected(endpoints.error().message());
    tcp::socket sock(ex);
    // Refers to the local `sock`, so the closer is emptied before the socket is moved out to the
    // caller.
    closer.set([&sock] {
        boost::system::error_code ec;
        sock.close(ec);
    });
    auto connect_op = tcp_connect(sock, std::move(*endpoints));
    auto cec = co_await std::move(connect_op);
    closer.set(nullptr);
    if (cec) co_return std::unexpected(cec.message());
    tcp_no_delay(sock);
    co_return std::move(sock);
}

bool head_overlong(std::string_view raw) {
    // The 4 is the blank line that ends a head. Only these bytes are searched, so an end lying
    // past them does not count.
    constexpr std::size_t most = kHttpHeadMax + 4;
    return raw.size() > most && !http_head_end(raw.substr(0, most));
}

}  // namespace morvik::net
