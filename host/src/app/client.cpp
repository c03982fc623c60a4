#include "app/client.hpp"

#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/ws_socket.hpp"
#include "core/ws_url.hpp"
#include "net/tcp_listen.hpp"
#include "net/tcp_open.hpp"
#include "surface/connection.hpp"

namespace morvik {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// ---- transport errors ------------------------------------------------------

Error transport_error(const error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return Error::from_code(std::error_code(ec.value(), std::system_category()));
    return Error(ec.message());
}

Error cannot_reach(const std::string& url, Error cause) {
    return std::move(cause).context(
        fmt::format("cannot reach the host at {} -- is `morvik-surface run` running in another window?", url));
}

// ---- frames ----------------------------------------------------------------

enum class FrameKind { Text, Binary, Ping, Pong, Close, Failed, Ended };

struct Frame {
    FrameKind kind = FrameKind::Ended;
    std::string payload;  // the data; for Close, the status and reason already in their debugging form
    error_code ec;        // for Failed
};

bool is_terminal(FrameKind k) { return k == FrameKind::Failed || k == FrameKind::Ended; }

// Bytes as a list of numbers, the first 64 of them.
std::string bytes_form(std::string_view bytes) {
    constexpr size_t kShown = 64;
    std::string out = "[";
    for (size_t i = 0; i < bytes.size() && i < kShown; ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    if (bytes.size() > kShown) out += fmt::format(", ... {} bytes in all", bytes.size());
    return out + "]";
}

std::string debug_form(const Frame& f) {
    switch (f.kind) {
        case FrameKind::Binary: return "Binary(" + bytes_form(f.payload) + ")";
        case FrameKind::Ping: return "Ping(" + bytes_form(f.payload) + ")";
        case FrameKind::Pong: return "Pong(" + bytes_form(f.payload) + ")";
        case FrameKind::Close: return "Close(" + f.payload + ")";
        default: return "Frame(" + f.payload + ")";
    }
}

// Frames a reader holds at the most before it drops further data and control
// frames; the conversation reads two.
constexpr size_t kMaxQueued = 16;

// One connection: its WebSocket and the queue that its one reader fills. Every
// member is used on the connection's strand only.
struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : ws(ex), signal(ex) { ws_one_frame_per_message(ws); }

    websocket::stream<WsClientSocket> ws;
    std::deque<Frame> frames;
    bool ended = false;          // the reader's last frame has been taken
    error_code failure;          // the receive error that ended the reader, if one did
    asio::steady_timer signal;   // cancelled on each push to wake a waiting `next_frame`

    void push(Frame f) {
        if (f.kind == FrameKind::Failed) failure = f.ec;
        if (frames.size() < kMaxQueued || is_terminal(f.kind)) frames.push_back(std::move(f));
        signal.cancel();
    }
};

bool is_end_of_connection(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream;
}

// The one reader: every message and control frame goes into the queue, and
// the end of the connection as its last item. It is never cancelled; closing
// the socket ends it.
asio::awaitable<void> read_frames(std::shared_ptr<Connection> c) {
    for (;;) {
        beast::flat_buffer buffer;
        error_code ec;
        auto read_op = c->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(read_op);
        if (ec) {
            c->push(is_end_of_connection(ec) ? Frame{FrameKind::Ended, {}, {}} : Frame{FrameKind::Failed, {}, ec});
            co_return;
        }
        c->push(Frame{c->ws.got_text() ? FrameKind::Text : FrameKind::Binary, beast::buffers_to_string(buffer.data()),
                      {}});
    }
}

// The next frame within `wait`, or none. A frame already there when the time
// is up is taken: the queue is looked at before the clock.
asio::awaitable<std::optional<Frame>> next_frame(Connection& c, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (!c.frames.empty()) {
            Frame f = std::move(c.frames.front());
            c.frames.pop_front();
            if (is_terminal(f.kind)) c.ended = true;
            co_return f;
        }
        if (c.ended) co_return Frame{FrameKind::Ended, {}, {}};
        if (Clock::now() >= deadline) co_return std::nullopt;
        c.signal.expires_at(deadline);
        error_code ec;
        auto wait_op = c.signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(wait_op);
    }
}

bool is_greeting(const Json& v) {
    const std::string* t = json_member_str(v, "t");
    return t && *t == "hello";
}

// From the greeting to the reply, on a connection whose reader runs.
asio::awaitable<Result<Json>> converse(Connection& c, const Json& request, ClientWaits waits) {
    std::optional<Json> early;
    auto next_frame_op = next_frame(c, waits.hello);
    std::optional<Frame> first = co_await std::move(next_frame_op);
    if (!first) co_return fail("no hello from the host within 5 s -- is it wedged?");
    if (first->kind == FrameKind::Text) {
        // Text that is not JSON, like every other kind of frame here, is passed over.
        if (auto v = json_try_parse(first->payload); v && !is_greeting(*v)) early = std::move(*v);
    }

    std::string text = json_dump(request);
    c.ws.text(true);
    error_code ec;
    auto write_op = c.ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(write_op);
    // A receive error has ended the connection under the write: that error is
    // what went wrong. Nothing here cancels a write: an aborted one otherwise
    // means the reader found the connection over while the frame went out, and
    // the queue says how it ended.
    if (ec && c.failure) co_return fail(transport_error(c.failure));
    if (ec && ec != asio::error::operation_aborted) co_return fail(transport_error(ec));
    if (early) co_return std::move(*early);

    auto next_frame_op2 = next_frame(c, waits.reply);
    std::optional<Frame> reply = co_await std::move(next_frame_op2);
    if (!reply) co_return fail("no reply from the host within 5 s");
    switch (reply->kind) {
        case FrameKind::Text: co_return json_parse(reply->payload);
        case FrameKind::Ended: co_return fail("host closed the connection");
        case FrameKind::Failed: co_return fail(transport_error(reply->ec));
        default: co_return fail("unexpected reply frame: " + debug_form(*reply));
    }
}

// The whole conversation, on the connection's strand.
asio::awaitable<Result<Json>> conversation(std::string address, Json request, ClientWaits waits) {
    const std::string url = "ws://" + address;
    auto target = parse_ws_authority(address);
    if (!target) co_return fail(cannot_reach(url, std::move(target).error()));

    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<Connection>(ex);

    error_code ec;
    auto resolve_op = net::tcp_endpoints(target->host, target->port);
    auto endpoints = co_await std::move(resolve_op);
    if (!endpoints) co_return fail(cannot_reach(url, transport_error(endpoints.error())));
    if (endpoints->empty()) co_return fail(cannot_reach(url, Error("could not resolve to any address")));
    auto connect_op = net::tcp_connect(conn->ws.next_layer(), std::move(*endpoints));
    ec = co_await std::move(connect_op);
    if (ec) co_return fail(cannot_reach(url, transport_error(ec)));
    tcp_no_delay(conn->ws.next_layer());
    auto handshake_op = conn->ws.async_handshake(target->authority, target->path, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(handshake_op);
    if (ec) {
        error_code ignored;
        conn->ws.next_layer().close(ignored);
        co_return fail(cannot_reach(url, transport_error(ec)));
    }

    // A reply may be as large as the largest message the host takes on this
    // port (a whole big state tree), not just the stream's default.
    conn->ws.read_message_max(kSurfaceMessageMax);
    Connection* raw = conn.get();
    conn->ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
        switch (kind) {
            case websocket::frame_type::ping: raw->push(Frame{FrameKind::Ping, std::string(payload), {}}); break;
            case websocket::frame_type::pong: raw->push(Frame{FrameKind::Pong, std::string(payload), {}}); break;
            case websocket::frame_type::close: {
                const websocket::close_reason& why = raw->ws.reason();
                std::string form = why.code == websocket::close_code::none
                                       ? "None"
                                       : fmt::format("{}, {}", static_cast<unsigned>(why.code),
                                                     json_dump(Json(std::string(why.reason.data(), why.reason.size()))));
                raw->push(Frame{FrameKind::Close, std::move(form), {}});
                break;
            }
        }
    });
    asio::co_spawn(ex, read_frames(conn), asio::detached);

    auto converse_op = converse(*conn, request, waits);
    Result<Json> out = co_await std::move(converse_op);
    // Dropping the connection: no close frame, the TCP connection just ends,
    // and with it the reader's read.
    error_code ignored;
    conn->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    conn->ws.next_layer().close(ignored);
    co_return out;
}

asio::awaitable<Result<Json>> guarded(std::string address, Json request, ClientWaits waits) {
    try {
        auto conversation_op = conversation(std::move(address), std::move(request), waits);
        co_return co_await std::move(conversation_op);
    } catch (const std::exception& e) {
        co_return fail(e.what());
    }
}

}  // namespace

asio::awaitable<Result<Json>> client_request(std::string address, Json request, ClientWaits waits) {
    auto ex = co_await asio::this_coro::executor;
    auto co_spawn_op = asio::co_spawn(asio::make_strand(ex), guarded(std::move(address), std::move(request), waits),
                                      asio::use_awaitable);
    co_return co_await std::move(co_spawn_op);
}

}  // namespace morvik
