/*
 * Sends one HTTP/1.1 request over a fresh plain or TLS connection and collects the raw answer up
 * to a byte limit. The address is first taken apart and the request built as one text, so a bad
 * address, port or header fails before anything is opened. The exchange then writes that text and
 * reads until the server closes, with or without a time limit around it. The JSON variant goes on
 * to parse head and body, while the other requests hand back the raw bytes. A lookup on its own
 * runs under the same kind of timed attempt.
 */
#include "net/webjson.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "net/attempt.hpp"
#include "net/tcp_open.hpp"
#include "net/tls_detail.hpp"

namespace morvik {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Takes "80", "+80" and "00080" alike as 80, and 0 as well; an empty text, a lone "+" or a sixth
// digit gives none. Five digits make at most 99999, so the sum cannot overflow before the range
// check.
std::optional<uint16_t> port_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

namespace {

constexpr std::size_t kJsonReadChunk = 8192;
constexpr std::size_t kNonJsonChars = 4096;

struct WebTarget {
    bool secure = false;
    std::string host;       // for the resolver and TLS: no brackets
    std::string port;       // decimal
    std::string authority;  // the Host line: as written in the address
    std::string path;       // "/" at least; the query stays on it
};

Result<WebTarget> web_target(std::string_view address) {
    WebTarget t;
    std::string_view rest;
    if (address.starts_with("https://")) {
        t.secure = true;
        rest = address.substr(8);
    } else if (address.starts_with("http://")) {
        rest = address.substr(7);
    } else {
        return fail(fmt::format("not a web address: {}", address));
    }
    // A space or a control character would break the request line open.
    size_t i = 0;
    while (i < rest.size()) {
        char32_t c = utf8_next(rest, i);
        if (is_control(c) || is_unicode_space(c)) return fail(fmt::format("not a web address: {}", address));
    }
    // The authority ends at the first "/" or "?"; a query right after it
    // asks for "/". A fragment is the address's own and never goes out.
    size_t cut = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, cut);
    if (cut == std::string_view::npos)
        t.path = "/";
    else if (rest[cut] == '/')
        t.path = std::string(rest.substr(cut));
    else
        t.path = "/" + std::string(rest.substr(cut));
    if (size_t hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
    t.authority = std::string(authority);

    auto bad_port = [&] { return fail(fmt::format("bad port in {}", address)); };
    // Stays empty when no port is written, which leaves the scheme's default; "host:" sets it to
    // an empty text, which is refused as a bad port.
    std::optional<std::string_view> port_text;
    size_t close = authority.starts_with('[') ? authority.find(']') : std::string_view::npos;
    if (close != std::string_view::npos) {
        // An IPv6 literal: its colons are not the port's.
        t.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return bad_port();
            port_text = after.substr(1);
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        t.host = std::string(authority.substr(0, colon));
        port_text = authority.substr(colon + 1);
    } else {
        t.host = std::string(authority);
    }
    if (port_text) {
        auto port = port_number(*port_text);
        if (!port) return bad_port();
        t.port = std::to_string(*port);
    } else {
        t.port = t.secure ? "443" : "80";
    }
    return t;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The request head and body in one buffer.
Result<std::string> request_bytes(std::string_view method, const WebTarget& t, const HeaderList& headers,
                                  const WebBody& body) {
    // An empty text body is still a body: it gets a type and a length of 0, unlike `none`, which
    // leaves this unset.
    std::optional<std::string> content;
    std::string_view type;
    switch (body.kind) {
    case WebBody::Kind::none: break;
    case WebBody::Kind::json:
        content = json_dump(body.json);
        type = "application/json";
        break;
    case WebBody::Kind::form:
        content = query_join(body.form);
        type = "application/x-www-form-urlencoded";
        break;
    case WebBody::Kind::text: {
        content = body.text;
        // Trimmed only to look at the first character; the body goes out with its spaces. A
        // leading brace or bracket is enough for the JSON type, as nothing here checks that the
        // text parses.
        std::string_view lead = trim_space(body.text);
        type = lead.starts_with('{') || lead.starts_with('[') ? "application/json" : "text/plain; charset=utf-8";
        break;
    }
    }
    std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, t.path, t.authority);
    out += "User-Agent: MorvikDeck\r\n";
    out += "Accept: application/json, text/plain;q=0.9, */*;q=0.5\r\n";
    // The reader takes the end of the connection as the end of the answer, so a connection kept
    // open would hold it until a time limit, or for good where there is none.
    out += "Connection: close\r\n";
    bool own_type = false;
    for (const auto& [name, value] : headers) {
        // A line break in a name would smuggle in lines of its own, as in a value.
        if (has_line_break(value) || has_line_break(name)) return fail("a header cannot hold a line break");
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
        // Compared without case, so a caller's own type in any spelling replaces the default below
        // instead of standing beside it.
        own_type = own_type || ascii_iequal(name, "content-type");
    }
    if (content) {
        if (!own_type) out += fmt::format("Content-Type: {}\r\n", type);
        out += fmt::format("Content-Length: {}\r\n", content->size());
    } else if (method != "GET") {
        out += "Content-Length: 0\r\n";
    }
    out += "\r\n";
    if (content) out += *content;
    return out;
}

// Sends the request and reads until the server closes, at most `limit` bytes.
template <class Stream>
asio::awaitable<HttpResult<std::string>> exchange_on(Stream& stream, const std::string& request, std::size_t limit) {
    // The stream and the request are references and must outlive this coroutine; the frames of the
    // coroutines awaiting it hold them until it ends.
    auto write_op = asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    auto [wec, written] = co_await std::move(write_op);
    if (wec) co_return fail(wec.message());
    std::string answer;
    std::array<char, kJsonReadChunk> buf;
    bool head_seen = false;
    auto too_long = [limit](std::uint64_t size, bool more) {
        const Oversize o{size, more, limit};
        return std::unexpected(HttpFailure(
            Error(fmt::format("the answer was {} Morvik Deck reads", oversize_against_limit(o))),
            o));
    };
    for (;;) {
        // Never more than one byte past the limit: an answer with no length
        // in its head is then told as more than the limit, the same each time.
        const std::size_t room = std::min(buf.size(), limit + 1 - std::min(answer.size(), limit));
        // With a limit of 10000 and 8192 bytes held, the room is 10001 - 8192 = 1809. It is never
        // 0, as the part taken off stops at the limit.
        auto read_some_op =
            stream.async_read_some(asio::buffer(buf.data(), room), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(read_some_op);
        if (n > 0) {
            answer.append(buf.data(), n);
            if (!head_seen) {
                if (net::head_overlong(answer)) break;  // the reader refuses it as it stands
                if (std::optional<std::size_t> end = http_head_end(answer)) {
                    head_seen = true;
                    // Announced too long: refused at its head, with its real size.
                    std::optional<uint64_t> length = content_length_of(std::string_view(answer).substr(0, *end));
                    // The 4 is the blank line after the head. With a limit of 1000, a head ending
                    // at 196 and a length of 900 make 1100, which is refused and reported as 1100.
                    // The first test keeps the sum from wrapping; a length too big to add is left
                    // to the count of bytes read.
                    if (length && *length <= UINT64_MAX - (*end + 4) && *end + 4 + *length > limit)
                        co_return too_long(*end + 4 + *length, false);
                }
            }
            if (answer.size() > limit) co_return too_long(limit, true);
        }
        if (!ec) continue;
        // An answer followed by a reset, or by a TLS close without its alert, still counts.
        if (ec == asio::error::eof || !answer.empty()) break;
        // Only an error other than end of stream, before the first byte, gets here; a server that
        // closes without a word yields an empty answer instead.
        co_return fail(ec.message());
    }
    co_return answer;
}

constexpr net::TlsOpenTexts kTlsTexts{
    [](std::string_view host) { return fmt::format("{}: the TLS layer refused the site name", host); },
    [](std::string_view host, std::string_view why) { return fmt::format("{}: {}", host, why); }};

asio::awaitable<HttpResult<std::string>> web_exchange(WebTarget t, std::string request, std::size_t limit,
                                                      TlsConfigSource tls, std::shared_ptr<net::AttemptAbort> abort,
                                                      std::vector<std::string> host_addresses = {}) {
    // The generic parameter lets one lambda serve both the socket and the TLS stream. It refers to
    // `request`, which this coroutine's frame keeps alive until the await below is done.
    auto exchange = [&request, limit](auto& stream) { return exchange_on(stream, request, limit); };
    auto open_op = net::tls_open_then<HttpResult<std::string>>(t.host, t.port, t.secure, std::move(tls), std::move(abort),
                                                           kTlsTexts, exchange, std::move(host_addresses));
    HttpResult<std::string> answer = co_await std::move(open_op);
    co_return answer;
}

// The server as the "did not answer" texts name it: the address's host.
std::string server_of(std::string_view address) {
    size_t sep = address.find("://");
    if (sep == std::string_view::npos) return "the server";
    std::string_view rest = address.substr(sep + 3);
    if (rest.starts_with('[')) {
        size_t close = rest.find(']');
        if (close != std::string_view::npos) return std::string(rest.substr(1, close - 1));
    }
    return std::string(rest.substr(0, rest.find_first_of(":/")));
}

}  // namespace

// Runs the whole address check, so a bad port or a space gives none even where the host itself
// could be read.
std::optional<std::string> web_address_host(std::string_view address) {
    auto target = web_target(address);
    if (!target) return std::nullopt;
    return std::move(target->host);
}

// The lookup runs as a timed attempt of its own. Its result can serve as the `host_addresses` of a
// later request, which then connects without looking the name up again.
asio::awaitable<Result<std::vector<std::string>>> host_lookup(std::string host,
                                                              std::chrono::steady_clock::duration limit) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto abort = std::make_shared<net::AttemptAbort>(strand);
    auto lookup = [](std::string host,
                     std::shared_ptr<net::AttemptAbort> abort) -> asio::awaitable<Result<std::vector<std::string>>> {
        net::CloserScope closer(std::move(abort));
        auto endpoints_op = net::tcp_endpoints(host, "0", &closer);
        auto endpoints = co_await std::move(endpoints_op);
        if (!endpoints) co_return fail(fmt::format("could not reach {}: {}", host, endpoints.error().message()));
        std::vector<std::string> out;
        for (const tcp::endpoint& at : *endpoints) {
            std::string text = at.address().to_string();
            // Keeps the lookup's order and drops repeats, so a caller does not try one address
            // twice.
            if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
        }
        if (out.empty()) co_return fail(fmt::format("could not reach {}: no address", host));
        co_return out;
    };
    auto run_within_op = net::run_within(strand, abort, limit, lookup(host, abort));
    auto found = co_await std::move(run_within_op);
    if (!found)
        co_return fail(fmt::format("could not reach {}: looking it up took more than {} seconds", host,
                                   std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    co_return std::move(*found);
}

// Sets no time limit around the exchange and passes no abort, so it runs on the caller's executor
// for as long as the server takes.
asio::awaitable<HttpResult<std::string>> web_request(std::string method, std::string address, HeaderList headers,
                                                 WebBody body, std::size_t limit, TlsConfigSource tls) {
    auto target = web_target(address);
    if (!target) co_return std::unexpected(target.error());
    auto request = request_bytes(method, *target, headers, body);
    if (!request) co_return std::unexpected(request.error());
    auto web_exchange_op = web_exchange(std::move(*target), std::move(*request), limit, std::move(tls), nullptr);
    co_return co_await std::move(web_exchange_op);
}

asio::awaitable<std::optional<HttpResult<std::string>>> web_request_within(std::string method, std::string address,
                                                                       HeaderList headers, WebBody body,
                                                                       std::size_t limit,
                                                                       std::chrono::steady_clock::duration within,
                                                                       TlsConfigSource tls) {
    auto target = web_target(address);
    // Wrapped by hand so that the outer optional holds a value: none is kept for running out of
    // time, which is how a caller tells that from a failure.
    if (!target) co_return HttpResult<std::string>(std::unexpected(target.error()));
    auto request = request_bytes(method, *target, headers, body);
    if (!request) co_return HttpResult<std::string>(std::unexpected(request.error()));
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto abort = std::make_shared<net::AttemptAbort>(strand);
    auto run_within_op = net::run_within(strand, abort, within,
                                         web_exchange(std::move(*target), std::move(*request), limit, std::move(tls), abort));
    co_return co_await std::move(run_within_op);
}

// No status is treated as a failure, so a 404 comes back with its code and body. Errors are kept
// for a request that cannot be built, a failed or overlong exchange, the time limit and a reply
// that cannot be read.
asio::awaitable<HttpResult<WebJsonAnswer>> webjson_request(WebJsonRequest req, TlsConfigSource tls) {
    auto target = web_target(req.address);
    if (!target) co_return std::unexpected(target.error());
    auto request = request_bytes(req.method, *target, req.headers, req.body);
    if (!request) co_return std::unexpected(request.error());

    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto abort = std::make_shared<net::AttemptAbort>(strand);
    auto run_within_op = net::run_within(
        strand, abort, kWebJsonLimit,
        web_exchange(std::move(*target), std::move(*request), kWebJsonAnswerMax, std::move(tls), abort,
                     std::move(req.host_addresses)));
    auto raw = co_await std::move(run_within_op);
    if (!raw)
        co_return fail(fmt::format("{} did not answer within {} seconds", req.address, kWebJsonLimit.count()));
    if (!*raw) co_return std::unexpected(raw->error());

    auto reply = http_reply_read(**raw);
    if (!reply) {
        std::string server = server_of(req.address);
        if (reply.error() == HttpReplyFault::cut_short)
            co_return fail(fmt::format("{} sent only part of its answer", server));
        co_return fail(fmt::format("{} did not answer as a web server", server));
    }
    WebJsonAnswer answer;
    answer.status = reply->status;
    std::string_view body = trim_space(reply->body);
    if (!body.empty()) {
        auto parsed = json_try_parse(body);
        // A body that is not JSON, such as an HTML error page, is no failure either: its start
        // becomes a JSON string, cut to `kNonJsonChars`. A blank body never gets here and leaves
        // `value` as constructed.
        answer.value = parsed ? std::move(*parsed) : Json(std::string(take_chars(body, kNonJsonChars)));
    }
    co_return answer;
}

}  // namespace morvik
