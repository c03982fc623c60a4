/*
 * Plays the server end of a WebSocket link on one thread of its own, while the test calls the
 * public methods from another. accept_loop starts a session_loop per connection, which records
 * incoming text frames, wakes the waiting test and queues a scripted reply that write_loop then
 * sends. Frames, counters and scripts cross between the threads under `mu`. The current session
 * has no lock: it belongs to the server thread, so send, drop and the destructor post their work
 * there.
 */
#include "support/fake_engine.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "core/async.hpp"

namespace morvik {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

namespace {

struct Session {
    explicit Session(tcp::socket s) : ws(std::move(s)) {}
    Ws ws;
    beast::flat_buffer buf;
    ChannelSender<std::string> out;
};

}  // namespace

struct FakeEngine::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread thread;

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> frames;
    int connections = 0;
    int disconnections = 0;
    std::optional<Json> snapshot;
    std::optional<Json> persona_answer;
    std::shared_ptr<Session> current;  // touched on the server thread only

    void notify() { cv.notify_all(); }
};

namespace {

using Impl = FakeEngine::Impl;

// The one place that writes frames: Beast allows a single outstanding write on a stream, so
// scripted replies and the test's own sends queue in the channel and go out one by one.
asio::awaitable<void> write_loop(std::shared_ptr<Session> s, ChannelReceiver<std::string> rx) {
    for (;;) {
        auto text = co_await rx.receive();
        if (!text) co_return;
        s->ws.text(true);
        auto write_op = s->ws.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(write_op);
        if (ec) co_return;
    }
}

// What the engine says back to a frame, by the script.
std::optional<std::string> scripted_reply(Impl& impl, const std::string& text) {
    auto msg = json_try_parse(text);
    if (!msg) return std::nullopt;
    const std::string* type = json_member_str(*msg, "type");
    if (!type) return std::nullopt;
    std::lock_guard lk(impl.mu);
    if (*type == "state_snapshot" && impl.snapshot) {
        Json reply = *impl.snapshot;
        // Set on the copy, so the stored script can answer again, and over whatever type the test
        // gave it.
        reply["type"] = "state_snapshot";
        return json_dump(reply);
    }
    if (*type == "persona_request" && impl.persona_answer) {
        Json reply = *impl.persona_answer;
        reply["type"] = "persona_request_result";
        if (const Json* id = json_member(*msg, "request_id")) reply["request_id"] = *id;
        return json_dump(reply);
    }
    return std::nullopt;
}

asio::awaitable<void> session_loop(Impl* impl, std::shared_ptr<Session> s) {
    auto accept_op = s->ws.async_accept(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(accept_op);
    if (!ec) {
        auto [tx, rx] = make_channel<std::string>(co_await asio::this_coro::executor, 256);
        s->out = tx;
        asio::co_spawn(impl->ioc, write_loop(s, std::move(rx)), asio::detached);
        {
            // Counted once the handshake is done and `out` is set, so a test that has waited for
            // the connection can send at once.
            std::lock_guard lk(impl->mu);
            ++impl->connections;
        }
        impl->notify();
        tx.reset();
        for (;;) {
            auto read_op = s->ws.async_read(s->buf, asio::as_tuple(asio::use_awaitable));
            auto [rec, n] = co_await std::move(read_op);
            if (rec) break;
            std::string text = beast::buffers_to_string(s->buf.data());
            // async_read appends to the buffer; without this the next frame would come out with
            // this one's text in front.
            s->buf.consume(s->buf.size());
            if (!s->ws.got_text()) continue;
            {
                // Recorded before the reply is queued, so a test that has seen the answer also
                // finds the frame. The lock ends with this block because scripted_reply takes the
                // same mutex.
                std::lock_guard lk(impl->mu);
                impl->frames.push_back(text);
            }
            impl->notify();
            if (auto reply = scripted_reply(*impl, text)) s->out.try_send(std::move(*reply));
        }
    }
    // write_loop holds the Session too, so this sender would not go away by itself while the
    // writer waits for text.
    s->out.reset();
    // A newer connection may have taken the place already; then it stays current.
    if (impl->current == s) impl->current.reset();
    {
        std::lock_guard lk(impl->mu);
        ++impl->disconnections;
    }
    impl->notify();
}

asio::awaitable<void> accept_loop(Impl* impl) {
    for (;;) {
        auto accept_op = impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        auto [ec, sock] = co_await std::move(accept_op);
        if (ec) co_return;
        auto s = std::make_shared<Session>(std::move(sock));
        // The latest connection wins: with two open, both are still read and answered, but send
        // and drop reach the second.
        impl->current = s;
        asio::co_spawn(impl->ioc, session_loop(impl, s), asio::detached);
    }
}

}  // namespace

FakeEngine::FakeEngine(uint16_t port) : impl_(std::make_shared<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // Spawned before the thread starts: run() returns at once when it has no work, and the pending
    // accept gives it some.
    asio::co_spawn(impl_->ioc, accept_loop(impl_.get()), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

FakeEngine::~FakeEngine() {
    // The engine goes away: its port closes and so does its connection.
    std::promise<void> closed;
    // The handler borrows `closed` by reference, so the wait below must end before this function
    // does. It also has the sockets closed before stop() ends the loop.
    asio::post(impl_->ioc, [&] {
        boost::system::error_code ec;
        impl_->acceptor.close(ec);
        if (impl_->current) impl_->current->ws.next_layer().close(ec);
        closed.set_value();
    });
    closed.get_future().wait();
    impl_->ioc.stop();
    impl_->thread.join();
}

std::string FakeEngine::url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

void FakeEngine::set_snapshot(std::optional<Json> snapshot) {
    std::lock_guard lk(impl_->mu);
    impl_->snapshot = std::move(snapshot);
}

void FakeEngine::set_persona_answer(std::optional<Json> answer) {
    std::lock_guard lk(impl_->mu);
    impl_->persona_answer = std::move(answer);
}

void FakeEngine::send(std::string text) {
    asio::post(impl_->ioc, [impl = impl_, text = std::move(text)]() mutable {
        if (impl->current) impl->current->out.try_send(std::move(text));
    });
}

void FakeEngine::send_json(const Json& msg) { send(json_dump(msg)); }

void FakeEngine::drop() {
    asio::post(impl_->ioc, [impl = impl_] {
        if (!impl->current) return;
        boost::system::error_code ec;
        // No close frame goes out; the pending read in session_loop fails and the disconnection is
        // counted there, possibly after drop has returned.
        impl->current->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        impl->current->ws.next_layer().close(ec);
        impl->current.reset();
    });
}

// `pred` runs with `mu` held, so it must read the fields directly; calling frames() or
// connections() from it would lock the mutex twice. The result is the predicate's last value, so a
// condition met just at the limit still counts.
template <class Pred>
bool FakeEngine::wait_until(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, limit, [&] { return pred(*impl_); });
}

std::vector<std::string> FakeEngine::frames() {
    std::lock_guard lk(impl_->mu);
    return impl_->frames;
}

bool FakeEngine::wait_frames(size_t n, std::chrono::milliseconds limit) {
    return wait_until([n](Impl& i) { return i.frames.size() >= n; }, limit);
}

int FakeEngine::connections() {
    std::lock_guard lk(impl_->mu);
    return impl_->connections;
}

bool FakeEngine::wait_connections(int n, std::chrono::milliseconds limit) {
    return wait_until([n](Impl& i) { return i.connections >= n; }, limit);
}

int FakeEngine::disconnections() {
    std::lock_guard lk(impl_->mu);
    return impl_->disconnections;
}

bool FakeEngine::wait_disconnections(int n, std::chrono::milliseconds limit) {
    return wait_until([n](Impl& i) { return i.disconnections >= n; }, limit);
}

}  // namespace morvik
