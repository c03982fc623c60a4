/*
 * Runs a WebSocket server on loopback, with one thread driving an io_context: one coroutine
 * accepts, and each connection has one that reads and one that writes. The reader records a frame,
 * works out the answer and queues it in the session's outbox, which the writer drains. Calls from
 * a test reach the sessions by posting to the io_context, so the session list and the outboxes
 * need no lock. Recorded frames, calls and counters are read from the test's thread as well and
 * stay behind the mutex, with a condition variable to wake the waiting methods.
 */
#include "support/peers/fake_meld.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "support/json_text.hpp"
#include "support/loopback_listen.hpp"

namespace morvik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

namespace {

// One connection: frames to send wait in `outbox` (an empty optional is a
// close frame); everything runs on the server's one thread.
struct Session {
    // The timer is set never to expire by itself: it is a wake-up signal, which send() raises by
    // cancelling the wait.
    explicit Session(tcp::socket s) : ws(std::move(s)), wake(ws.get_executor()) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }
    websocket::stream<tcp::socket> ws;
    std::deque<std::optional<std::string>> outbox;
    asio::steady_timer wake;
    bool open = true;

    // Must run on the server's thread. If the writer is busy with a frame, the cancel wakes
    // nobody, and the writer finds the new frame when it next looks at the outbox. Frames for a
    // session that is no longer open are dropped.
    void send(std::optional<std::string> frame) {
        if (!open) return;
        outbox.push_back(std::move(frame));
        wake.cancel();
    }
};

}  // namespace

// `mutex` guards the fields from `frames` to `answer_calls`. The script is filled in before the
// thread starts and only read after that, so both threads may use it without the lock.
struct FakeMeld::Impl {
    FakeMeldScript script;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    uint16_t port = 0;
    std::vector<std::shared_ptr<Session>> sessions;  // the server thread's only

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> frames;
    std::vector<json> calls;
    size_t connections = 0;
    size_t open_connections = 0;
    bool answer_calls = true;

    std::thread thread;

    // Changes guarded fields through `f` and wakes the waiters once the lock is released. `f` must
    // not lock `mutex` itself, since the mutex is not recursive.
    template <class F>
    void record(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }
};

namespace {

// Sends the session's frames one at a time, as Beast allows a single write in flight on a stream.
// Its shared pointer keeps the session alive until it returns, even when the reader has ended
// first.
asio::awaitable<void> writer(std::shared_ptr<Session> s) {
    error_code ec;
    auto on_error = asio::redirect_error(asio::use_awaitable, ec);
    while (s->open) {
        if (s->outbox.empty()) {
            auto wait_op = s->wake.async_wait(on_error);
            // No frame can slip in between the empty check and this wait, because send() runs on
            // the same thread.
            co_await std::move(wait_op);
            s->wake.expires_at(asio::steady_timer::time_point::max());
            continue;
        }
        std::optional<std::string> frame = std::move(s->outbox.front());
        s->outbox.pop_front();
        // Frames queued before the close request have gone out by now; those behind it are never
        // sent.
        if (!frame) {
            s->open = false;
            auto close_op = s->ws.async_close(websocket::close_code::normal, on_error);
            co_await std::move(close_op);
            co_return;
        }
        s->ws.text(true);
        auto write_op = s->ws.async_write(asio::buffer(*frame), on_error);
        co_await std::move(write_op);
        if (ec) s->open = false;
    }
}

// Answers one method call after the script's delay.
asio::awaitable<void> answer_later(std::shared_ptr<Session> s, std::chrono::milliseconds delay, std::string text) {
    // The client may leave during the delay; the shared pointer keeps the session valid, and
    // send() then drops the text.
    asio::steady_timer t(s->ws.get_executor(), delay);
    error_code ec;
    auto wait_op = t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait_op);
    s->send(std::move(text));
}

// A message's text as the script writes its numbers.
std::string written(const FakeMeldScript& script, json message) {
    if (script.fractions) return J_with_fractions(std::move(message)).dump();
    return message.dump();
}

void on_message(FakeMeld::Impl* impl, const std::shared_ptr<Session>& s, const std::string& text) {
    // With exceptions off, bad text gives a discarded value, which is not an object and so is
    // ignored below. The type has to be written as a whole number: 3 passes, 3.0 does not.
    json msg = json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_number_unsigned()) return;
    uint64_t type = msg["type"].get<uint64_t>();
    if (type == 3) {
        if (impl->script.silent) return;
        json data = impl->script.foreign ? json{{"other", json::object()}} : json{{"meld", impl->script.description}};
        s->send(written(impl->script, json{{"type", 10}, {"id", msg.value("id", json(0))}, {"data", data}}));
    } else if (type == 6) {
        bool answer;
        {
            // The flag is read before the call is recorded, so a test that waits for this call and
            // then changes the flag affects only later ones.
            std::lock_guard lock(impl->mutex);
            answer = impl->answer_calls;
        }
        impl->record([&] { impl->calls.push_back(msg); });
        if (!answer) return;
        std::string reply = written(impl->script, json{{"type", 10}, {"id", msg.value("id", json(0))}, {"data", nullptr}});
        // A delayed answer gets a coroutine of its own, so the reader keeps taking frames and
        // several calls can be pending at once.
        if (impl->script.call_delay.count() > 0)
            asio::co_spawn(impl->io, answer_later(s, impl->script.call_delay, std::move(reply)), asio::detached);
        else
            s->send(std::move(reply));
    }
}

asio::awaitable<void> session(FakeMeld::Impl* impl, tcp::socket socket) {
    auto s = std::make_shared<Session>(std::move(socket));
    error_code ec;
    auto on_error = asio::redirect_error(asio::use_awaitable, ec);
    auto accept_op = s->ws.async_accept(on_error);
    co_await std::move(accept_op);
    if (ec) co_return;
    // The session is listed before it is counted: once a test sees the connection in
    // connections(), a push will find it.
    impl->sessions.push_back(s);
    impl->record([&] {
        ++impl->connections;
        ++impl->open_connections;
    });
    asio::co_spawn(impl->io, writer(s), asio::detached);
    for (;;) {
        beast::flat_buffer buffer;
        auto read_op = s->ws.async_read(buffer, on_error);
        co_await std::move(read_op);
        if (ec) break;
        std::string text = beast::buffers_to_string(buffer.data());
        impl->record([&] { impl->frames.push_back(text); });
        on_message(impl, s, text);
    }
    // The flag has to be false before the cancel wakes an idle writer, which then leaves its loop;
    // without the cancel it would wait on.
    s->open = false;
    s->wake.cancel();
    std::erase(impl->sessions, s);
    impl->record([&] { --impl->open_connections; });
}

asio::awaitable<void> accept_loop(FakeMeld::Impl* impl) {
    for (;;) {
        error_code ec;
        auto accept_op = impl->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        tcp::socket socket = co_await std::move(accept_op);
        if (ec) co_return;
        asio::co_spawn(impl->io, session(impl, std::move(socket)), asio::detached);
    }
}

}  // namespace

// Methods are numbered from 20, properties from 1 and their change signals from 40, so the second
// property has index 2 and signal 41.
json meld_description(const std::vector<std::string>& methods,
                      const std::vector<std::pair<std::string, json>>& properties,
                      std::optional<uint64_t> gain_signal) {
    json m = json::array(), p = json::array(), sig = json::array();
    for (size_t i = 0; i < methods.size(); ++i) m.push_back(json::array({methods[i], 20 + i}));
    for (size_t i = 0; i < properties.size(); ++i)
        p.push_back(json::array({i + 1, properties[i].first, json::array({1, 40 + i}), properties[i].second}));
    sig.push_back(json::array({"destroyed", 0}));
    if (gain_signal) sig.push_back(json::array({"gainUpdated", *gain_signal}));
    return json{{"methods", m}, {"properties", p}, {"signals", sig}, {"enums", json::object()}};
}

FakeMeld::FakeMeld(FakeMeldScript script) : impl_(std::make_shared<Impl>()) {
    impl_->script = std::move(script);
    impl_->answer_calls = impl_->script.answer_calls;
    // The port is bound before the thread starts, so port() and url() hold as soon as the
    // constructor returns.
    impl_->port = listen_on_loopback(impl_->acceptor);
    asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
    impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeMeld::~FakeMeld() {
    // Stopping makes run() return with coroutines still unfinished. They hold plain pointers to
    // the Impl, so the thread is joined before impl_ is let go.
    impl_->io.stop();
    impl_->thread.join();
}

uint16_t FakeMeld::port() const { return impl_->port; }
std::string FakeMeld::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> FakeMeld::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<json> FakeMeld::calls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->calls;
}

size_t FakeMeld::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

size_t FakeMeld::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open_connections;
}

// The predicate runs with the mutex held, so it must not call frames(), calls() or other methods
// that lock it.
bool FakeMeld::wait_frames(const std::function<bool(const std::vector<std::string>&)>& pred,
                           std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return pred(impl_->frames); });
}

bool FakeMeld::wait_calls(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->calls.size() >= n; });
}

void FakeMeld::push(std::string text) {
    // Posting hands the work to the thread that owns the sessions, so push() returns before
    // anything is sent.
    asio::post(impl_->io, [impl = impl_, text = std::move(text)] {
        for (auto& s : impl->sessions) s->send(text);
    });
}

void FakeMeld::update(uint64_t index, json value) {
    json props = json::object();
    // JSON keys are text, so update(2, 50) sends the properties as {"2": 50}.
    props[std::to_string(index)] = std::move(value);
    push(written(impl_->script, json{{"type", 2}, {"data", json::array({json{{"object", "meld"}, {"properties", props}}})}}));
}

void FakeMeld::signal(uint64_t index, json args) {
    push(written(impl_->script, json{{"type", 1}, {"object", "meld"}, {"signal", index}, {"args", std::move(args)}}));
}

void FakeMeld::close_all() {
    // The close request queues behind frames already in each outbox, so texts pushed earlier go
    // out first.
    asio::post(impl_->io, [impl = impl_] {
        for (auto& s : impl->sessions) s->send(std::nullopt);
    });
}

void FakeMeld::set_answer_calls(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->answer_calls = on;
}

}  // namespace morvik::test
