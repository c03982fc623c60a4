// The transport of the "system.web" verb: one request, and only the answer's
// status line read back.
#include <array>

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "net/attempt.hpp"
#include "net/tcp_open.hpp"
#include "net/tls_detail.hpp"
#include "pc/web_verb.hpp"

namespace morvik {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kStatusReadMax = 512;

template <class Stream>
asio::awaitable<Status> send_and_judge(Stream& stream, const WebRequestArgs& args) {
    std::string request = web_request_bytes(args);
    auto write_op = asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    auto [wec, written] = co_await std::move(write_op);
    if (wec) co_return fail(wec.message());
    // One read of at most 512 bytes, judged as it came: a server that
    // trickles its answer does not hold the request open byte by byte.
    std::array<char, kStatusReadMax> buf;
    auto read_op = stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(read_op);
    if (ec && n == 0 && ec != asio::error::eof && ec != ssl::error::stream_truncated) co_return fail(ec.message());
    co_return web_status_judge(args, std::string_view(buf.data(), n));
}

asio::awaitable<Status> send_attempt(WebRequestArgs args, TlsConfigSource tls, std::shared_ptr<net::AttemptAbort> abort) {
    net::CloserScope closer(abort);
    std::string port = std::to_string(args.port);
    auto connect = net::tcp_open(args.host, port, closer);
    auto opened = co_await std::move(connect);
    if (!opened) co_return fail(fmt::format("could not reach {}: {}", args.host, opened.error()));
    tcp::socket sock = std::move(*opened);
    if (!args.https) {
        closer.set([&sock] {
            boost::system::error_code ec;
            sock.close(ec);
        });
        auto send_and_judge_op = send_and_judge(sock, args);
        Status plain = co_await std::move(send_and_judge_op);
        co_return plain;
    }
    if (!net::tls_site_name_ok(args.host)) co_return fail(fmt::format("{} is not a site name", args.host));
    auto cfg = tls_config_from(tls);
    if (!cfg) co_return fail(cfg.error());
    TlsConfig keep = *cfg;
    ssl::stream<tcp::socket> stream(std::move(sock), keep->ctx);
    closer.set([&stream] {
        boost::system::error_code ec;
        stream.lowest_layer().close(ec);
    });
    if (!net::tls_prepare(stream.native_handle(), args.host))
        co_return fail(fmt::format("{} is not a site name", args.host));
    auto handshake_op = stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    auto [hec] = co_await std::move(handshake_op);
    if (hec)
        co_return fail(fmt::format("{} refused a secure connection: {}", args.host,
                                   net::tls_failure_text(stream.native_handle(), hec)));
    auto send_and_judge_op = send_and_judge(stream, args);
    Status secure = co_await std::move(send_and_judge_op);
    co_return secure;
}

}  // namespace

asio::awaitable<Status> system_web_send(WebRequestArgs args, TlsConfigSource tls) {
    auto attempt = send_attempt(std::move(args), std::move(tls), nullptr);
    Status r = co_await std::move(attempt);
    co_return r;
}

asio::awaitable<std::optional<Status>> system_web_send_within(WebRequestArgs args,
                                                              std::chrono::steady_clock::duration limit,
                                                              TlsConfigSource tls) {
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    auto abort = std::make_shared<net::AttemptAbort>(strand);
    auto attempt = send_attempt(std::move(args), std::move(tls), abort);
    auto within = net::run_within(strand, abort, limit, std::move(attempt));
    std::optional<Status> r = co_await std::move(within);
    co_return r;
}

}  // namespace morvik
