#pragma once
// The socket under a WebSocket client without TLS: it reads the socket in
// long chunks, and a reader that takes a stream of small messages in batches
// (the batched integrations' connections, the engine link) takes whole
// messages from what it holds.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "net/ws_frames.hpp"

namespace morvik {

// The socket under a batched connection. It gives the WebSocket layer
// bytes only up to the end of the frame being read (during the handshake, up
// to the end of the upgrade answer), so the layer never keeps bytes read
// ahead: between messages all that came waits here, where the batched reader
// takes whole messages itself and leaves the rest to the layer.
template <class Socket>
class WsTapOf {
public:
    using executor_type = typename Socket::executor_type;

    explicit WsTapOf(Socket s) : sock_(std::move(s)) {}
    executor_type get_executor() noexcept { return sock_.get_executor(); }
    Socket& next_layer() noexcept { return sock_; }
    const Socket& next_layer() const noexcept { return sock_; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
            ReadOp<Buffers>{*this, buffers}, handler, sock_);
    }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return sock_.async_write_some(buffers, std::forward<Handler>(handler));
    }

    // The handshake is over: frames follow. The socket turns non-blocking
    // for `fill_now`.
    void frames() {
        mode_ = Mode::frames;
        boost::system::error_code ec;
        sock_.non_blocking(true, ec);
    }
    // At a frame's start: what is held may be taken as whole messages.
    bool between_frames() const noexcept { return mode_ == Mode::frames && frame_left_ == 0; }
    std::string_view held() const noexcept {
        auto b = in_.data();
        return {static_cast<const char*>(b.data()), b.size()};
    }
    // Whole frames taken by the batched reader, at a frame's start.
    void take(std::size_t n) { in_.consume(n); }
    // Adds what the socket holds now, without waiting.
    void fill_now() {
        boost::system::error_code ec;
        std::size_t got = sock_.read_some(in_.prepare(kChunk), ec);
        if (!ec) in_.commit(got);
        // An error or the end goes to the layer's next read, after what is held.
        else if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) failed_ = ec;
    }

private:
    static constexpr std::size_t kChunk = 64 * 1024;
    enum class Mode { head, open, frames };

    // How many held bytes may go to the layer now.
    std::size_t deliverable() {
        std::string_view b = held();
        if (b.empty()) return 0;
        switch (mode_) {
        case Mode::head: {
            int matched = head_matched_;
            for (std::size_t i = 0; i < b.size(); ++i) {
                matched = b[i] == "\r\n\r\n"[matched] ? matched + 1 : (b[i] == '\r' ? 1 : 0);
                if (matched == 4) return i + 1;
            }
            return b.size();
        }
        case Mode::open: return b.size();
        case Mode::frames:
            if (frame_left_ == 0) {
                std::optional<WsFrameHead> h = ws_frame_head(b);
                if (!h) return 0;
                frame_left_ = h->head_size + h->payload_size;
                if (frame_left_ < h->payload_size) frame_left_ = UINT64_MAX;  // the layer refuses it anyway
            }
            return static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, b.size()));
        }
        return 0;
    }

    template <class Buffers>
    std::size_t deliver(const Buffers& buffers, std::size_t most) {
        std::size_t n = boost::asio::buffer_copy(buffers, in_.data(), most);
        if (mode_ == Mode::head) {
            std::string_view b = held().substr(0, n);
            for (char c : b) head_matched_ = c == "\r\n\r\n"[head_matched_] ? head_matched_ + 1 : (c == '\r' ? 1 : 0);
            // After the upgrade answer the layer reads nothing more until
            // the handshake is done, unless the answer refused the upgrade.
            if (head_matched_ == 4) mode_ = Mode::open;
        } else if (mode_ == Mode::frames) {
            frame_left_ -= n;
        }
        in_.consume(n);
        return n;
    }

    template <class Buffers>
    struct ReadOp {
        WsTapOf& tap;
        Buffers buffers;
        enum class Step { start, reading, done } step = Step::start;
        std::size_t n = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t got = 0) {
            if (step == Step::done) return self.complete({}, n);
            if (step == Step::reading) {
                if (ec) return self.complete(ec, 0);
                tap.in_.commit(got);
            }
            std::size_t most = boost::asio::buffer_size(buffers) == 0 ? 0 : tap.deliverable();
            if (most == 0 && tap.failed_ && step == Step::start) {
                step = Step::reading;
                auto failed = std::exchange(tap.failed_, {});
                auto on = boost::asio::get_associated_executor(self, tap.get_executor());
                boost::asio::post(tap.get_executor(),
                           boost::asio::bind_executor(on, [self = std::move(self), failed]() mutable { self(failed, 0); }));
                return;
            }
            if (most > 0 || boost::asio::buffer_size(buffers) == 0) {
                n = most > 0 ? tap.deliver(buffers, most) : 0;
                if (step == Step::start) {
                    // Never complete inside the call that started the read.
                    step = Step::done;
                    boost::asio::post(tap.get_executor(), std::move(self));
                    return;
                }
                return self.complete({}, n);
            }
            step = Step::reading;
            tap.sock_.async_read_some(tap.in_.prepare(kChunk), std::move(self));
        }
    };

    Socket sock_;
    boost::beast::flat_buffer in_;
    Mode mode_ = Mode::head;
    boost::system::error_code failed_;  // met by `fill_now`
    int head_matched_ = 0;         // of "\r\n\r\n", in the head
    std::uint64_t frame_left_ = 0;  // of the frame the layer is in, its head included
};

// The WebSocket layer closes a tap's connection as it would the socket's
// (a socket type with its own teardown keeps it).
template <class Socket>
void teardown(boost::beast::role_type role, WsTapOf<Socket>& tap, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, tap.next_layer(), ec);
}
template <class Socket, class Handler>
void async_teardown(boost::beast::role_type role, WsTapOf<Socket>& tap, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, tap.next_layer(), std::forward<Handler>(handler));
}


}  // namespace morvik
