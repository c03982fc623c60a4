/*
 * Sends one HTTP/1.1 request per connection and collects the whole answer in memory. The JSON call
 * wraps the plain one, which checks the path and runs the exchange under the time limit; the
 * exchange connects, writes, reads until the answer is complete or the peer closes, then has it
 * parsed. The abort object is shared between the time limit and the exchange, so that the open
 * socket can be closed from outside the coroutine.
 */
#include "net/lanhttp.hpp"

#include <array>

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "net/attempt.hpp"
#include "net/http_reply.hpp"
#include "net/tcp_open.hpp"

namespace morvik {

using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kReadChunk = 8192;

// The path goes into the request line as it stands, where a space would end it early and a line
// break would start a new header. Whole code points are checked, so spaces outside ASCII are
// refused too; `utf8_next` moves `i` on.
bool path_ok(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    size_t i = 0;
    while (i < path.size()) {
        char32_t c = utf8_next(path, i);
        if (is_control(c) || is_unicode_space(c)) return false;
    }
    return true;
}

std::string request_bytes(const LanRequest& req) {
    std::string body = req.body ? json_dump(*req.body) : std::string();
    // A colon in the host marks an IPv6 address, which needs brackets to keep its own colons apart
    // from the port's: "::1" and 80 give "[::1]:80".
    std::string host = req.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", req.host, req.port)
                                                                 : fmt::format("{}:{}", req.host, req.port);
    std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, req.path, host);
    out += "User-Agent: MorvikDeck\r\n";
    out += "Accept: application/json\r\n";
    // Asks the peer to close after answering, which is how an answer without Content-Length ends
    // in the read loop.
    out += "Connection: close\r\n";
    // A POST without a body still announces "Content-Length: 0"; only a GET without one leaves
    // both headers out.
    if (!body.empty() || req.method != "GET")
        out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    out += "\r\n";
    out += body;
    return out;
}

asio::awaitable<HttpResult<LanAnswer>> lan_exchange(LanRequest req, std::shared_ptr<net::AttemptAbort> abort) {
    net::CloserScope closer(abort);
    auto tcp_open_op = net::tcp_open(req.host, std::to_string(req.port), closer);
    auto opened = co_await std::move(tcp_open_op);
    if (!opened) co_return fail(fmt::format("could not reach {}: {}", req.host, opened.error()));
    tcp::socket sock = std::move(*opened);
    // The closer refers to this local socket, so it is set only once the socket stands at its
    // final place.
    closer.set([&sock] {
        boost::system::error_code ec;
        sock.close(ec);
    });
    std::string request = request_bytes(req);
    auto write_op = asio::async_write(sock, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    auto [wec, written] = co_await std::move(write_op);
    if (wec) co_return fail(wec.message());

    std::string answer;
    std::array<char, kReadChunk> buf;
    std::optional<std::size_t> head_end;
    std::optional<uint64_t> length;
    auto too_big = [&req](Oversize o) {
        return HttpFailure(Error(fmt::format("{} sent an answer of {} Morvik Deck reads", req.host,
                                             oversize_against_limit(o))),
                           o);
    };
    for (;;) {
        auto read_some_op = sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(read_some_op);
        // A close is no error yet: whether the answer is whole is decided by `http_reply_read`
        // below.
        if (ec == asio::error::eof) break;  // the device closed the connection
        if (ec) co_return fail(ec.message());
        answer.append(buf.data(), n);
        if (!head_end) {
            if (net::head_overlong(answer)) break;  // the reader refuses it as it stands
            head_end = http_head_end(answer);
            if (!head_end) continue;
            length = content_length_of(std::string_view(answer).substr(0, *head_end));
            // Announced too long: refused before its body is read.
            if (length && *length > kLanAnswerMax) co_return std::unexpected(too_big({*length, false, kLanAnswerMax}));
        }
        // `head_end` is where the blank line's four bytes "\r\n\r\n" begin. With 8192 bytes read
        // and a head ending at 100, the body so far is 8088 bytes.
        const std::size_t body = answer.size() - (*head_end + 4);
        // Catches bodies with no announced length, or more than announced, as they grow. Exactly
        // kLanAnswerMax bytes still pass.
        if (body > kLanAnswerMax) co_return std::unexpected(too_big({kLanAnswerMax, true, kLanAnswerMax}));
        if (length && body >= *length) break;
    }
    auto reply = http_reply_read(answer);
    if (!reply) {
        if (reply.error() == HttpReplyFault::cut_short)
            co_return fail(fmt::format("{} sent only part of its answer", req.host));
        co_return fail(fmt::format("{} did not answer as a web server", req.host));
    }
    co_return LanAnswer{reply->status, std::move(reply->body)};
}

}  // namespace

asio::awaitable<HttpResult<LanAnswer>> lan_request(LanRequest req) {
    if (!path_ok(req.path)) co_return fail(fmt::format("not a path: {}", req.path));
    // Kept for the timeout message, since `req` is moved into the exchange.
    std::string host = req.host;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto abort = std::make_shared<net::AttemptAbort>(strand);
    auto run_within_op = net::run_within(strand, abort, kLanLimit, lan_exchange(std::move(req), abort));
    auto got = co_await std::move(run_within_op);
    // Empty means the time ran out; a failure of the exchange itself is inside `got` and is passed
    // on unchanged.
    if (!got) co_return fail(fmt::format("{} did not answer within {} seconds", host, kLanLimit.count()));
    co_return std::move(*got);
}

asio::awaitable<HttpResult<LanJsonAnswer>> lan_request_json(LanRequest req) {
    auto lan_request_op = lan_request(std::move(req));
    auto got = co_await std::move(lan_request_op);
    if (!got) co_return std::unexpected(got.error());
    LanJsonAnswer answer;
    answer.status = got->status;
    std::string_view body = trim_space(got->body);
    // Text that is not JSON leaves the value null and is no failure, so the caller still gets the
    // status.
    if (!body.empty()) answer.value = json_try_parse(body).value_or(Json());
    co_return answer;
}

}  // namespace morvik
