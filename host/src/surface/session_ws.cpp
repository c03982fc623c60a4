#include "surface/session_ws.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "core/async.hpp"
#include "core/workers.hpp"
#include "core/ws_socket.hpp"
#include "hub/hub.hpp"
#include "net/peer_alive.hpp"
#include "surface/press_task.hpp"
#include "surface/session.hpp"
#include "surface/surface_ws.hpp"

namespace morvik {

namespace {

namespace beast = boost::beast;

asio::awaitable<bool> ws_write_text(std::shared_ptr<SurfaceWs> conn, std::string text) {
    conn->ws.text(true);
    auto write_op = conn->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(write_op);
    co_return !ec;
}

// A text other sessions share goes out as it is; the frame holds it until
// the write is done.
asio::awaitable<bool> ws_write_shared(std::shared_ptr<SurfaceWs> conn, std::shared_ptr<const std::string> text) {
    conn->ws.text(true);
    auto write_op = conn->ws.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(write_op);
    co_return !ec;
}

asio::awaitable<bool> quick_finish(std::shared_ptr<SurfaceWs> conn) {
    auto finish_op = conn->ws.next_layer().async_finish(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(finish_op);
    co_return !ec;
}

asio::awaitable<void> read_frames(std::shared_ptr<SurfaceWs> conn, ChannelSender<WsFrame> out,
                                  AnswerSender<bool> done) {
    auto read_loop_op = surface_read_loop(conn->ws, std::move(out));
    co_await std::move(read_loop_op);
    done.send(true);
}

// Runs on the connection's strand, so the reader and the session's writes
// never touch the stream at once.
// What the accept hands the session: the broadcast receiver subscribed then,
// and the signal it wakes, which the session's other sources share.
struct Subscription {
    std::shared_ptr<Signal> wake;
    BroadcastReceiver<StateBroadcast> bcast;
};

asio::awaitable<void> session_on_strand(std::shared_ptr<SurfaceWs> conn, SessionStart start,
                                        std::shared_ptr<IntegrationHub> hub, std::shared_ptr<Subscription> sub,
                                        RequestDispatch dispatch) {
    auto ex = co_await asio::this_coro::executor;
    conn->close_timer.emplace(ex);
    ws_close_deadline(conn->ws, *conn->close_timer);
    std::shared_ptr<LinkQuiet> quiet;
    if (start.phone) {
        conn->ws.read_message_max(kPhoneMessageMax);
        // A phone on the network can vanish without a word; this PC's own
        // window cannot (its end closes with its process) and the one-shot
        // client takes a ping for a reply, so only phones are watched.
        const bool capped = tcp_peer_limits(conn->ws.next_layer().socket());
        quiet = std::make_shared<LinkQuiet>();
        asio::co_spawn(ex, ws_peer_watch(conn, conn->ws, "surface", capped, link_watch_hooks(quiet)), asio::detached);
    }
    auto wake = sub->wake;
    auto [frames_tx, frames_rx] = make_channel<WsFrame>(ex, 16, wake);
    auto [done_tx, done_rx] = make_answer_slot<bool>(ex);
    asio::co_spawn(ex, read_frames(conn, std::move(frames_tx), std::move(done_tx)), asio::detached);

    SurfaceSessionParams params;
    params.rig_key = std::move(start.required_key);
    params.send_hello = start.greet_at_once;
    params.is_phone = start.phone;
    params.quiet = std::move(quiet);
    if (start.phone) {
        // Closing the socket ends a write held up by a dead link too.
        std::weak_ptr<SurfaceWs> weak = conn;
        params.drop = [weak, ex] {
            asio::post(ex, [weak] {
                auto c = weak.lock();
                if (!c) return;
                boost::system::error_code ignored;
                c->ws.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                c->ws.next_layer().socket().close(ignored);
            });
        };
    }
    params.shared_writer = [conn](std::shared_ptr<const std::string> text) {
        return ws_write_shared(conn, std::move(text));
    };
    params.quick_write = [raw = conn.get()](const std::string& text) {
        return raw->ws.next_layer().write_now(raw->ws, text);
    };
    params.quick_finish = [conn] { return quick_finish(conn); };
    SessionServices svc{hub, std::move(dispatch)};
    SurfaceWriter writer = [conn](std::string text) { return ws_write_text(conn, std::move(text)); };
    auto surface_session_op = surface_session(std::move(frames_rx), wake, std::move(writer), std::move(params), std::move(svc),
                                              std::move(sub->bcast));
    co_await std::move(surface_session_op);

    // Closing the socket ends the reader; it is awaited so the stream is
    // never used after it is gone.
    boost::system::error_code ignored;
    conn->ws.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn->ws.next_layer().socket().close(ignored);
    auto wait_op = done_rx.wait(std::chrono::seconds(30));
    co_await std::move(wait_op);
}

asio::awaitable<void> run_on_strand(std::unique_ptr<SurfaceWs> conn, SessionStart start,
                                    std::shared_ptr<IntegrationHub> hub, std::shared_ptr<Subscription> sub,
                                    RequestDispatch dispatch) {
    auto serial = serial_executor(co_await asio::this_coro::executor);
    std::shared_ptr<SurfaceWs> shared(std::move(conn));
    auto co_spawn_op = asio::co_spawn(
        serial, session_on_strand(shared, std::move(start), std::move(hub), std::move(sub), std::move(dispatch)),
        asio::use_awaitable);
    co_await std::move(co_spawn_op);
}

}  // namespace

asio::awaitable<void> surface_read_loop(beast::websocket::stream<SurfaceStream>& ws, ChannelSender<WsFrame> out) {
    auto& stream = ws.next_layer();
    stream.frames_begin();
    for (;;) {
        WsFrame f;
        const std::uint64_t limit = std::min<std::uint64_t>(ws.read_message_max(), kTakenTextMax);
        const WsMaskedTake got = stream.take_text(limit, f.data);
        if (got == WsMaskedTake::more) {
            auto fill_op = stream.async_fill(asio::use_awaitable);
            co_await std::move(fill_op);
            continue;
        }
        if (got == WsMaskedTake::other) {
            auto read_op = ws_read_message(ws, f.data);
            auto ec = co_await std::move(read_op);
            if (ec) break;
            f.text = ws.got_text();
        }
        auto send_op = out.send(std::move(f));
        if (co_await std::move(send_op)) break;  // handed back: nobody listens
    }
}

SurfaceSessionRun surface_session_runner(std::shared_ptr<IntegrationHub> hub, RequestDispatch dispatch) {
    auto wake = std::make_shared<Signal>();
    auto sub = std::make_shared<Subscription>(Subscription{wake, hub->surface_broadcast.subscribe(wake)});
    return [hub = std::move(hub), sub, dispatch = std::move(dispatch)](std::unique_ptr<SurfaceWs> conn,
                                                                        SessionStart start) {
        return run_on_strand(std::move(conn), std::move(start), hub, sub, dispatch);
    };
}

}  // namespace morvik
