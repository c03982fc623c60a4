/*
 * Drives a WebSocket connection from a test with blocking calls. Once the constructor has
 * connected and shaken hands, one io thread owns the socket, and sends, pauses and closing are
 * posted to it while the caller waits. Frames come back through a queue guarded by a mutex, with a
 * condition variable that wakes a waiting test. One read is under way at a time, and each
 * completed read starts the next unless reading is paused or the connection failed.
 */
#include "support/surface_client.hpp"

#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace morvik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct SurfaceClient::Impl {
    asio::io_context io;
    // Keeps the thread running while reading is paused and nothing is sent.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    beast::websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ReceivedFrame> frames;
    bool ended = false;
    std::set<std::string> dropped;  // under `mu`
    std::size_t received = 0;       // under `mu`
    bool paused = false;   // io thread only
    bool reading = false;  // io thread only

    // Runs on the io thread, or before that thread exists, and only when no read is under way: the
    // stream allows one at a time, and buffer is shared.
    void read() {
        reading = true;
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            std::lock_guard lk(mu);
            if (ec) {
                ended = true;
            } else {
                const auto at = std::chrono::steady_clock::now();
                std::string text = beast::buffers_to_string(buffer.data());
                // A read appends to buffer, so without this the next frame's text would begin with
                // this one's.
                buffer.consume(buffer.size());
                received += text.size();
                if (!is_dropped(text)) frames.push_back({std::move(text), at});
            }
            cv.notify_all();
            reading = false;
            // The mutex is still held here, which cannot deadlock: starting a read never runs its
            // handler inside the call.
            if (!ec && !paused) read();
        });
    }

    // Called with `mu` held.
    bool is_dropped(const std::string& text) const {
        if (dropped.empty()) return false;
        // Parsed without exceptions: text that is not JSON gives a value that is no object, and
        // the frame is kept. With "patch" dropped, {"t":"patch"} goes and {"t":5} stays.
        auto frame = nlohmann::json::parse(text, nullptr, false);
        return frame.is_object() && frame.contains("t") && frame["t"].is_string() &&
               dropped.contains(frame["t"].get<std::string>());
    }

    // Runs `f` on the io thread and waits for it.
    template <class F>
    void on_io(F f) {
        // Both f and done are captured by reference, which holds because the caller blocks here.
        // Called on the io thread itself, this would wait for ever.
        std::promise<void> done;
        asio::post(io, [&] {
            f();
            done.set_value();
        });
        done.get_future().get();
    }
};

SurfaceClient::SurfaceClient(std::uint16_t port, const std::string& host) : impl_(std::make_unique<Impl>()) {
    impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address(host), port));
    // Beast's default limit of 16 MiB would turn a bigger frame into a read error; this allows 1
    // GiB.
    impl_->ws.read_message_max(std::size_t(1) << 30);
    impl_->ws.handshake(host, "/");
    impl_->read();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

SurfaceClient::~SurfaceClient() {
    // Closing the socket makes a read under way finish with an error, so it starts no other; with
    // the work guard gone too, run() returns and the join can finish.
    asio::post(impl_->io, [this] {
        beast::error_code ec;
        impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        impl_->ws.next_layer().close(ec);
        impl_->work.reset();
    });
    impl_->thread.join();
}

bool SurfaceClient::send(const std::string& text, bool binary) {
    std::promise<bool> done;
    asio::post(impl_->io, [&] {
        impl_->ws.binary(binary);
        impl_->ws.async_write(asio::buffer(text),
                              [&](beast::error_code ec, std::size_t) { done.set_value(!ec); });
    });
    return done.get_future().get();
}

std::optional<ReceivedFrame> SurfaceClient::next(std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, limit, [&] { return !impl_->frames.empty() || impl_->ended; });
    if (impl_->frames.empty()) return std::nullopt;
    ReceivedFrame f = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    return f;
}

void SurfaceClient::drop_types(std::set<std::string> types) {
    std::lock_guard lk(impl_->mu);
    impl_->dropped = std::move(types);
    // The host greets as soon as the socket opens, so a frame of a dropped
    // type may already wait here.
    std::erase_if(impl_->frames, [&](const ReceivedFrame& f) { return impl_->is_dropped(f.text); });
}

void SurfaceClient::pause_reading() {
    impl_->on_io([this] { impl_->paused = true; });
}

void SurfaceClient::resume_reading() {
    impl_->on_io([this] {
        impl_->paused = false;
        // A read that was under way all along goes on by itself now that paused is false; a second
        // one must not start.
        if (!impl_->reading) impl_->read();
    });
}

bool SurfaceClient::reading_stopped(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
        bool reading = true;
        impl_->on_io([&] { reading = impl_->reading; });
        if (!reading) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::size_t SurfaceClient::received_bytes() {
    std::lock_guard lk(impl_->mu);
    return impl_->received;
}

std::size_t SurfaceClient::unread_bytes() {
    std::size_t n = 0;
    impl_->on_io([&] {
        beast::error_code ec;
        n = impl_->ws.next_layer().available(ec);
    });
    return n;
}

bool SurfaceClient::closed(std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->mu);
    // Only a read notices the end, so with reading paused and stopped this waits out the limit.
    return impl_->cv.wait_for(lk, limit, [&] { return impl_->ended; });
}

}  // namespace morvik::test
