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

// A template because the opener passes in the stream it made, so one body serves any stream type
// with Asio's async read and write.
template <class Stream>
asio::awaitable<Status> send_and_judge(Stream& stream, const WebRequestArgs& args) {
    // A named local, since async_write only borrows the bytes: they must stay in the coroutine
    // frame until the write completes.
    std::string request = web_request_bytes(args);
    auto write_op = asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    auto [wec, written] = co_await std::move(write_op);
    if (wec) co_return fail(wec.message());
    // One read of at most 512 bytes, judged as it came: a server that
    // trickles its answer does not hold the request open byte by byte.
    std::array<char, kStatusReadMax> buf;
    auto read_op = stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(read_op);
    // A read error fails the request only if no bytes came with it and it isn't a close. With 40
    // bytes read and then an error, those 40 are judged; a close with n = 0 passes an empty view
    // on to the judge.
    if (ec && n == 0 && ec != asio::error::eof && ec != ssl::error::stream_truncated) co_return fail(ec.message());
    // The array is not initialised, so the view must stop at n.
    co_return web_status_judge(args, std::string_view(buf.data(), n));
}

constexpr net::TlsOpenTexts kTlsTexts{
    [](std::string_view host) { return fmt::format("{} is not a site name", host); },
    [](std::string_view host, std::string_view why) {
        return fmt::format("{} refused a secure connection: {}", host, why);
    }};

asio::awaitable<Status> send_attempt(WebRequestArgs args, TlsConfigSource tls, std::shared_ptr<net::AttemptAbort> abort) {
    std::string port = std::to_string(args.port);
    // Holds args by reference, which is valid because this frame keeps args until the awaited
    // open_op ends.
    auto send = [&args](auto& stream) { return send_and_judge(stream, args); };
    auto open_op = net::tls_open_then<Status>(args.host, std::move(port), args.https, std::move(tls),
                                              std::move(abort), kTlsTexts, send);
    Status sent = co_await std::move(open_op);
    co_return sent;
}

}  // namespace

asio::awaitable<Status> system_web_send(WebRequestArgs args, TlsConfigSource tls) {
    // The null abort means no time limit is set here; system_web_send_within is the variant with
    // one.
    auto attempt = send_attempt(std::move(args), std::move(tls), nullptr);
    Status r = co_await std::move(attempt);
    co_return r;
}

asio::awaitable<std::optional<Status>> system_web_send_within(WebRequestArgs args,
                                                              std::chrono::steady_clock::duration limit,
                                                              TlsConfigSource tls) {
    auto ex = co_await asio::this_coro::executor;
    // One strand goes to both the abort and run_within, so handlers run through it never overlap,
    // even on a multi-threaded executor.
    auto strand = asio::make_strand(ex);
    auto abort = std::make_shared<net::AttemptAbort>(strand);
    // An awaitable starts only when awaited, so nothing connects before run_within has it.
    auto attempt = send_attempt(std::move(args), std::move(tls), abort);
    auto within = net::run_within(strand, abort, limit, std::move(attempt));
    std::optional<Status> r = co_await std::move(within);
    co_return r;
}

}  // namespace morvik
