/*
 * Plays a scripted WebSocket server on loopback, on one thread of its own. The accept loop adds a
 * record for each connection and starts a session, which reads the upgrade request, plays the
 * opening steps and then answers message after message until the connection is over. Sessions
 * change their record through update; the test's thread reads copies under the same mutex or waits
 * for records to end.
 */
#include "support/ws_test_server.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/loopback_listen.hpp"

namespace morvik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct WsTestServer::Impl {
    WsScript script;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Sessions hold an index, not a reference: a new connection may move the records as the vector
    // grows.
    std::vector<WsConnectionRecord> records;

    std::thread thread;

    template <class F>
    void update(size_t index, F&& f) {
        {
            // The mutex is held while f runs, so f must not call update or the server's accessors
            // that lock it again.
            std::lock_guard lock(mutex);
            f(records[index]);
        }
        changed.notify_all();
    }
};

namespace {

using Ws = websocket::stream<tcp::socket>;

// Sends `steps`; false once the connection is over (closed, dropped or failed).
asio::awaitable<bool> play(Ws& ws, const WsSteps& steps) {
    // Each step leaves its outcome in this one ec instead of throwing. The buffers point into
    // steps, so the caller keeps them alive until play returns.
    error_code ec;
    auto on_error = asio::redirect_error(asio::use_awaitable, ec);
    for (const WsStep& step : steps) {
        switch (step.kind) {
            case WsStep::Kind::Text:
            case WsStep::Kind::Binary: {
                ws.text(step.kind == WsStep::Kind::Text);
                auto write_op = ws.async_write(asio::buffer(step.payload), on_error);
                co_await std::move(write_op);
                break;
            }
            case WsStep::Kind::Ping: {
                websocket::ping_data payload(step.payload);
                auto ping_op = ws.async_ping(payload, on_error);
                co_await std::move(ping_op);
                break;
            }
            case WsStep::Kind::Pong: {
                websocket::ping_data payload(step.payload);
                auto pong_op = ws.async_pong(payload, on_error);
                co_await std::move(pong_op);
                break;
            }
            case WsStep::Kind::Close: {
                websocket::close_reason why;
                why.code = step.close_code;
                why.reason = step.payload;
                // Sends the close frame and waits for the peer's own; no step after it is played.
                auto close_op = ws.async_close(why, on_error);
                co_await std::move(close_op);
                co_return false;
            }
            case WsStep::Kind::Pause: {
                asio::steady_timer timer(ws.get_executor(), step.pause);
                auto wait_op = timer.async_wait(on_error);
                co_await std::move(wait_op);
                break;
            }
            case WsStep::Kind::Raw: {
                // Written to the TCP socket beneath the WebSocket layer, so the payload must bring
                // its own framing: the bytes 81 02 68 69 are the text frame "hi".
                auto raw_op = asio::async_write(beast::get_lowest_layer(ws), asio::buffer(step.payload), on_error);
                co_await std::move(raw_op);
                break;
            }
            case WsStep::Kind::Drop:
                beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
                beast::get_lowest_layer(ws).close(ec);
                co_return false;
        }
        if (ec) co_return false;
    }
    co_return true;
}

asio::awaitable<void> session(WsTestServer::Impl* impl, tcp::socket socket, size_t index) {
    error_code ec;
    auto on_error = asio::redirect_error(asio::use_awaitable, ec);
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read as plain HTTP first, so that its target and headers are on
    // record even if the handshake then fails; async_accept gets the parsed request.
    auto read_op = http::async_read(socket, buffer, request, on_error);
    co_await std::move(read_op);
    if (!ec) {
        impl->update(index, [&](WsConnectionRecord& r) {
            r.target = std::string(request.target());
            for (const auto& field : request)
                r.handshake_headers.push_back(std::string(field.name_string()) + ": " + std::string(field.value()));
        });
        Ws ws(std::move(socket));
        // A close frame reaches a reader as an error, not a message, so it is caught here; pings
        // and pongs also come by and are ignored.
        ws.control_callback([impl, index](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close)
                impl->update(index, [](WsConnectionRecord& r) { r.got_close_frame = true; });
        });
        auto accept_op = ws.async_accept(request, on_error);
        co_await std::move(accept_op);
        bool open = false;
        if (!ec) {
            auto play_op = play(ws, impl->script.on_open);
            open = co_await std::move(play_op);
        }
        // Here i counts messages: with two replies, the first two messages get them in order, and
        // the third gets no answer though the connection stays open.
        for (size_t i = 0; open; ++i) {
            beast::flat_buffer message;
            auto read_op = ws.async_read(message, on_error);
            co_await std::move(read_op);
            if (ec) break;
            std::string text = beast::buffers_to_string(message.data());
            impl->update(index, [&](WsConnectionRecord& r) { r.messages.push_back(text); });
            WsSteps answer;
            // The callback takes precedence over replies. It runs on the server's thread without
            // the mutex, after the message was recorded.
            if (impl->script.on_message)
                answer = impl->script.on_message(text);
            else if (i < impl->script.replies.size())
                answer = impl->script.replies[i];
            auto play_op = play(ws, answer);
            open = co_await std::move(play_op);
        }
    }
    // A failed request or handshake comes here too, so wait_ended counts it.
    impl->update(index, [](WsConnectionRecord& r) { r.ended = true; });
}

asio::awaitable<void> accept_loop(WsTestServer::Impl* impl) {
    for (;;) {
        error_code ec;
        auto accept_op = impl->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        tcp::socket socket = co_await std::move(accept_op);
        if (ec) co_return;
        size_t index;
        {
            // The record is there before the session runs, so records stand in order of
            // acceptance.
            std::lock_guard lock(impl->mutex);
            index = impl->records.size();
            impl->records.emplace_back();
        }
        asio::co_spawn(impl->io, session(impl, std::move(socket), index), asio::detached);
    }
}

}  // namespace

WsTestServer::WsTestServer(WsScript script) : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    impl_->port = listen_on_loopback(impl_->acceptor);
    asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
    impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

WsTestServer::~WsTestServer() {
    // Sessions under way are abandoned where they wait; the join must come before Impl goes, as
    // they use it by plain pointer.
    impl_->io.stop();
    impl_->thread.join();
}

uint16_t WsTestServer::port() const { return impl_->port; }

std::string WsTestServer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<WsConnectionRecord> WsTestServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

std::vector<std::string> WsTestServer::messages() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> all;
    // Grouped by connection, not by time: a and c on the first, with b between them on the second,
    // give a, c, b.
    for (const auto& r : impl_->records) all.insert(all.end(), r.messages.begin(), r.messages.end());
    return all;
}

uint16_t unused_local_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

uint16_t closed_local_port() {
    // The socket is never closed: it keeps the port refused until the test
    // process ends, and the kernel frees it then.
    asio::io_context io;
    tcp::socket s(io, tcp::v4());
    // Bound but not listening: connects are refused, and the port is not handed out again while
    // the socket lives.
    s.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t port = s.local_endpoint().port();
    (void)s.release();
    return port;
}

bool WsTestServer::wait_ended(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // A record's ended is never reset, so the count only grows; an n of 0 succeeds at once.
    return impl_->changed.wait_for(lock, timeout, [&] {
        size_t ended = 0;
        for (const auto& r : impl_->records) ended += r.ended ? 1 : 0;
        return ended >= n;
    });
}

}  // namespace morvik::test
