/*
 * Finds the gateway's port and carries one JSON-RPC message to it over a fresh connection. The
 * exchange builds the head and body as one text, sends it under a time limit, and reads until the
 * gateway closes the connection. The raw bytes are then parsed as HTTP, the status is judged, and
 * the session id and the matching answer are picked out. The size limit is applied while reading,
 * so an overlong answer is given up before it is held whole. Port lookups never fail: they fall
 * back to the default.
 */
#include "integrations/nvbroadcast/gateway.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "net/attempt.hpp"
#include "net/http_reply.hpp"
#include "net/tcp_open.hpp"

namespace morvik {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One limit for connecting, sending and reading together, not for each step.
constexpr std::chrono::seconds kExchangeLimit{4};

// utf8_next moves `i` past a whole character, which is why the loop has no increment of its own.
bool has_control(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (is_control(utf8_next(s, i))) return true;
    return false;
}

HttpFailure nvb_too_long(const Oversize& o) {
    return HttpFailure(
        Error(fmt::format("{} of {} Morvik Deck reads in one answer", kNvbTooLong, oversize_against_limit(o))), o);
}

// Everything the gateway sends until it closes the connection.
asio::awaitable<HttpResult<std::string>> http_raw(uint16_t port, std::string bytes,
                                              std::shared_ptr<net::AttemptAbort> abort) {
    net::CloserScope closer(abort);
    auto open_op = net::tcp_open("127.0.0.1", std::to_string(port), closer);
    auto opened = co_await std::move(open_op);
    if (!opened) co_return fail(opened.error());
    tcp::socket sock = std::move(*opened);
    // Gives the abort a way to close this socket; closing it makes a pending read or write finish
    // with an error.
    closer.set([&sock] {
        boost::system::error_code ec;
        sock.close(ec);
    });
    auto write_op = asio::async_write(sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    auto [wec, written] = co_await std::move(write_op);
    if (wec) co_return fail(wec.message());
    std::string answer;
    std::array<char, 8192> buf;
    bool head_seen = false;
    for (;;) {
        auto read_op = sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(read_op);
        // The end of the stream is the normal finish, as the request asks for "Connection: close".
        // Any other error drops what was read.
        if (ec == asio::error::eof) break;
        if (ec) co_return fail(ec.message());
        answer.append(buf.data(), n);
        if (!head_seen) {
            if (std::optional<std::size_t> end = http_head_end(answer)) {
                head_seen = true;
                // Announced too long: refused at its head, with its real size.
                std::optional<uint64_t> length = content_length_of(std::string_view(answer).substr(0, *end));
                // The limit covers head, the four bytes of the blank line, and body. With a head
                // of 200 bytes, a length of 1048372 makes exactly 1048576 and passes; one more is
                // refused. The first comparison keeps the sum from wrapping round on a huge
                // announced length.
                if (length && *length <= UINT64_MAX - (*end + 4) && *end + 4 + *length > kNvbAnswerMost)
                    co_return std::unexpected(nvb_too_long({*end + 4 + *length, false, kNvbAnswerMost}));
            }
        }
        // Catches answers that announce no length or send more than they announced. Tested after
        // each read, so the text outgrows the limit by at most one buffer of 8192 bytes. The true
        // size is unknown here, so the limit itself is reported.
        if (answer.size() > kNvbAnswerMost)
            co_return std::unexpected(nvb_too_long({kNvbAnswerMost, true, kNvbAnswerMost}));
    }
    co_return answer;
}

}  // namespace

uint16_t nvb_port_of_file(std::string_view text) {
    std::optional<std::string> decoded = base64_decode_strict(trim_space(text));
    // Each step that fails, from the base64 to the type of "port", ends in the default port, so
    // the caller can't tell a bad file from a default one.
    if (!decoded) return kNvbDefaultPort;
    std::optional<Json> doc = json_try_parse(*decoded);
    if (!doc) return kNvbDefaultPort;
    const Json* port = json_member(*doc, "port");
    if (!port || !port->is_number_unsigned()) return kNvbDefaultPort;
    uint64_t p = port->get<uint64_t>();
    // The range is tested on the full 64-bit number before narrowing: 83636 would otherwise wrap
    // to 18100 and pass.
    return p >= 18100 && p <= 18109 ? uint16_t(p) : kNvbDefaultPort;
}

uint16_t nvb_gateway_port(WatchedFile& file) {
    const char* app_data = std::getenv("APPDATA");
    // An unset or empty APPDATA gives the default port without touching the disk.
    if (!app_data || !*app_data) return kNvbDefaultPort;
    std::optional<std::string> text = file.read(std::filesystem::path(app_data) / "nvidia-broadcast" / "gateway.json");
    return text ? nvb_port_of_file(*text) : kNvbDefaultPort;
}

std::string nvb_request_head(uint16_t port, std::size_t body_length, const std::optional<std::string>& session_id) {
    std::string head = fmt::format(
        "POST /gateway HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: MorvikDeck\r\n"
        "Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
        "MCP-Protocol-Version: 2025-06-18\r\nConnection: close\r\nContent-Length: {}\r\n",
        port, body_length);
    // The session line is added as it stands, so the id must already be free of control
    // characters; the exchange tests that first.
    if (session_id) head += "Mcp-Session-Id: " + *session_id + "\r\n";
    head += "\r\n";
    return head;
}

std::optional<std::string> nvb_session_header(const std::vector<std::pair<std::string, std::string>>& headers) {
    // The comparison is exact, so the header names must arrive in lower case.
    for (const auto& [name, value] : headers)
        if (name == "mcp-session-id") return value;
    return std::nullopt;
}

std::optional<Json> nvb_answer_pick(std::string_view body, uint64_t id) {
    // A body that is one JSON value is returned without comparing its id; only events of a stream
    // are matched.
    if (std::optional<Json> whole = json_try_parse(trim_space(body))) return whole;
    std::optional<Json> found;
    std::string data;
    // Goes line by line: "data:" lines gather into one text and a blank line closes the event. An
    // event with no blank line after it is not considered.
    while (!body.empty()) {
        size_t lf = body.find('\n');
        std::string_view line = body.substr(0, lf);
        body.remove_prefix(lf == std::string_view::npos ? body.size() : lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() >= 5 && line.starts_with("data:")) {
            std::string_view rest = line.substr(5);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
            // The pieces are joined with nothing between them, so "data: {" and "data: }" parse as
            // "{}".
            data.append(rest);
            if (data.size() > kNvbAnswerMost) data.clear();
        } else if (trim_space(line).empty() && !data.empty()) {
            if (std::optional<Json> event = json_try_parse(data)) {
                const Json* eid = json_member(*event, "id");
                if (eid && eid->is_number_unsigned() && eid->get<uint64_t>() == id) found = std::move(*event);
            }
            data.clear();
        }
    }
    return found;
}

asio::awaitable<HttpResult<NvbExchange>> nvb_http_exchange(uint16_t port, std::optional<std::string> session_id,
                                                      Json request) {
    std::string body = json_dump(request);
    // The id came from the gateway and goes into the head; a line break in it would end its header
    // line early.
    if (session_id && has_control(*session_id)) co_return fail("a session id with a control character");
    std::string bytes = nvb_request_head(port, body.size(), session_id) + body;
    // The exchange and its abort share one strand, so closing the socket cannot run at the same
    // moment as a read or write on it.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto abort = std::make_shared<net::AttemptAbort>(strand);
    auto run_op = net::run_within(strand, abort, kExchangeLimit, http_raw(port, std::move(bytes), abort));
    std::optional<HttpResult<std::string>> raw = co_await std::move(run_op);
    // Two layers of failure: an empty outer value means that no result came within the limit,
    // while an inner error is a connection failure or an oversized answer and is passed on with
    // its size.
    if (!raw) co_return fail("NVIDIA Broadcast did not answer");
    if (!*raw) co_return std::unexpected(std::move(*raw).error());
    std::optional<HttpAnswerWithHeaders> answer = response_parse(**raw);
    if (!answer) co_return fail("not a web answer");
    // With a session id sent, 404 is read as a session the gateway no longer knows. The failure
    // makes nvb_call drop it.
    if (answer->status == 404 && session_id) co_return fail("the session ended");
    if (answer->status < 200 || answer->status > 299)
        co_return fail(fmt::format("NVIDIA Broadcast answered {}", answer->status));
    NvbExchange out;
    out.session_id = nvb_session_header(answer->headers);
    const Json* rid = json_member(request, "id");
    // A notification has no id, so its body is not parsed and the answer stays empty.
    if (rid && rid->is_number_unsigned()) out.answer = nvb_answer_pick(answer->body, rid->get<uint64_t>());
    co_return out;
}

}  // namespace morvik
