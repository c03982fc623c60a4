#include "net/tcp_open.hpp"

#include <boost/asio/connect.hpp>

#include "net/http_reply.hpp"
#include "net/tcp_listen.hpp"

namespace morvik::net {

asio::awaitable<std::expected<tcp::socket, std::string>> tcp_open(std::string host, std::string port,
                                                                   CloserScope& closer) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    closer.set([&resolver] { resolver.cancel(); });
    auto resolve_op = resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    auto [rec, endpoints] = co_await std::move(resolve_op);
    closer.set(nullptr);
    if (rec) co_return std::unexpected(rec.message());
    tcp::socket sock(ex);
    closer.set([&sock] {
        boost::system::error_code ec;
        sock.close(ec);
    });
    auto connect_op = asio::async_connect(sock, endpoints, asio::as_tuple(asio::use_awaitable));
    auto [cec, ep] = co_await std::move(connect_op);
    closer.set(nullptr);
    if (cec) co_return std::unexpected(cec.message());
    tcp_no_delay(sock);
    co_return std::move(sock);
}

bool head_overlong(std::string_view raw) {
    constexpr std::size_t most = kHttpHeadMax + 4;
    return raw.size() > most && !http_head_end(raw.substr(0, most));
}

}  // namespace morvik::net
