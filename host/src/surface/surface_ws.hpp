#pragma once
// The WebSocket of one surface on the loopback surface port, as the
// connection task hands it to the surface session after the handshake.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/option.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "core/async.hpp"
#include "core/ws_socket.hpp"
#include "net/ws_frames.hpp"
#include "surface/connection.hpp"

namespace morvik {

// The TCP stream under a surface's WebSocket. Every write of the WebSocket
// layer passes through here, so the session knows when the layer is in the
// middle of no frame and may put whole messages of its own straight on the
// socket: a tick's patch then costs one send, with no trip through the layer
// and no turn of the scheduler for its completion. The frames are the ones
// the layer would write (unmasked, cut where it cuts a long message). What
// did not fit is written by `finish`; a write of the layer (a pong, a close)
// that comes meanwhile waits for it, so frames never interleave.
class SurfaceStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    explicit SurfaceStream(boost::asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}
    SurfaceStream(SurfaceStream&&) = delete;

    executor_type get_executor() noexcept { return stream_.get_executor(); }
    boost::beast::tcp_stream& next_layer() noexcept { return stream_; }
    const boost::beast::tcp_stream& next_layer() const noexcept { return stream_; }
    boost::asio::ip::tcp::socket& socket() noexcept { return stream_.socket(); }
    template <class Duration>
    void expires_after(Duration d) {
        stream_.expires_after(d);
    }
    void expires_never() { stream_.expires_never(); }

    // Until `frames_begin` the layer reads the socket as it is. From then on
    // bytes are read into a buffer of the stream's own, where the session's
    // reader takes whole small text messages itself (`take_text`); the layer
    // is given bytes only up to the end of the frame it is in, so it never
    // holds bytes read ahead and meets every frame in the order it came.
    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        if (!frames_) return stream_.async_read_some(buffers, std::forward<Handler>(handler));
        return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
            LayerRead<Buffers>{*this, buffers}, handler, stream_);
    }

    // The handshake is over: frames follow.
    void frames_begin() { frames_ = true; }

    // The next message when it is one whole, small text frame already read,
    // taken out of the buffer; only between the layer's messages.
    WsMaskedTake take_text(std::uint64_t limit, std::string& text) {
        if (!frames_ || frame_left_ != 0) return WsMaskedTake::other;
        if (in_.size() == 0) return failed_ ? WsMaskedTake::other : WsMaskedTake::more;
        std::size_t used = 0;
        const auto got = ws_masked_text_take(held(), limit, text, used);
        if (got == WsMaskedTake::message) in_.consume(used);
        // A frame cut short by the end of the stream goes to the layer, which meets the end after it.
        if (got == WsMaskedTake::more && failed_) return WsMaskedTake::other;
        return got;
    }

    // Reads what the socket has into the stream's buffer. An error is kept
    // for the layer, which meets it after the bytes already held.
    template <class Token>
    auto async_fill(Token&& token) {
        return boost::asio::async_compose<Token, void()>(Fill{*this}, token, stream_);
    }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
            LayerWrite<Buffers>{*this, buffers}, handler, stream_);
    }

    // Puts `text` on the socket now as one text message of `ws`, when the
    // layer writes nothing and no earlier rest waits. Only on the stream's
    // own thread, between the layer's operations.
    template <class Ws>
    QuickWrite write_now(Ws& ws, std::string_view text) {
        if (layer_writes_ != 0 || rest_pending_ || !ws.is_open()) return QuickWrite::unable;
        boost::beast::websocket::permessage_deflate pmd;
        ws.get_option(pmd);
        if (pmd.server_enable) return QuickWrite::unable;
        const std::size_t piece = ws.auto_fragment() ? ws.write_buffer_bytes() : text.size();
        return send_frames(text, piece == 0 ? text.size() : piece);
    }

    // Writes what `write_now` left over, then lets a waiting layer write go.
    template <class Token>
    auto async_finish(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(Finish{*this}, token, stream_);
    }

    // Messages longer than this go through the layer.
    static constexpr std::size_t kQuickMax = 0xFFFF;

private:
    // Read from the socket at a time into the stream's buffer; a larger
    // frame's rest goes straight into the layer's buffers.
    static constexpr std::size_t kReadChunk = 4096;

    std::string_view held() const noexcept {
        auto b = in_.data();
        return {static_cast<const char*>(b.data()), b.size()};
    }

    // How many held bytes may go to the layer now: up to the end of the frame it is in.
    std::size_t deliverable() {
        const std::string_view b = held();
        if (b.empty()) return 0;
        if (frame_left_ == 0) {
            std::optional<std::uint64_t> size = ws_frame_size(b);
            if (!size) return 0;
            frame_left_ = *size;  // an absurd length: the layer refuses it anyway
        }
        return static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, b.size()));
    }

    template <class Buffers>
    struct LayerRead {
        SurfaceStream& s;
        Buffers buffers;
        enum class Step { start, held, direct, done } step = Step::start;
        std::size_t n = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t got = 0) {
            switch (step) {
            case Step::done: return self.complete(ec, n);
            case Step::held:
                if (ec) return self.complete(ec, 0);
                s.in_.commit(got);
                break;
            case Step::direct:
                if (!ec) s.frame_left_ -= got;
                return self.complete(ec, got);
            case Step::start: break;
            }
            const bool want = boost::asio::buffer_size(buffers) != 0;
            const std::size_t most = want ? s.deliverable() : 0;
            if (most > 0 || !want || (step == Step::start && s.failed_)) {
                boost::system::error_code failed;
                if (most > 0) {
                    n = boost::asio::buffer_copy(buffers, s.in_.data(), most);
                    s.in_.consume(n);
                    s.frame_left_ -= n;
                } else if (want) {
                    failed = std::exchange(s.failed_, {});
                }
                if (step != Step::start) return self.complete(failed, n);
                // Never complete inside the call that started the read.
                step = Step::done;
                auto on = boost::asio::get_associated_executor(self, s.get_executor());
                boost::asio::post(s.get_executor(), boost::asio::bind_executor(on, [self = std::move(self), failed]() mutable {
                    self(failed, 0);
                }));
                return;
            }
            if (s.in_.size() == 0 && s.frame_left_ > 0) {
                // Inside a frame with nothing held: its rest is read in place.
                step = Step::direct;
                boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
                const std::uint64_t most_here = std::min<std::uint64_t>(s.frame_left_, first.size());
                s.stream_.async_read_some(boost::asio::buffer(first, static_cast<std::size_t>(most_here)),
                                          std::move(self));
                return;
            }
            step = Step::held;
            s.stream_.async_read_some(s.in_.prepare(kReadChunk), std::move(self));
        }
    };

    struct Fill {
        SurfaceStream& s;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t got = 0) {
            if (!started) {
                started = true;
                s.stream_.async_read_some(s.in_.prepare(kReadChunk), std::move(self));
                return;
            }
            if (ec) s.failed_ = ec;
            else s.in_.commit(got);
            self.complete();
        }
    };

    // One write of the layer, held while a rest is still going out.
    struct Parked {
        virtual ~Parked() = default;
        virtual void resume() = 0;
    };
    template <class Self>
    struct ParkedOp final : Parked {
        explicit ParkedOp(Self&& s) : self(std::move(s)) {}
        void resume() override {
            Self go = std::move(self);
            go();
        }
        Self self;
    };

    template <class Buffers>
    struct LayerWrite {
        SurfaceStream& s;
        Buffers buffers;
        enum class Step { start, parked, writing } step = Step::start;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (step == Step::start && s.rest_pending_) {
                step = Step::parked;
                s.parked_ = std::make_unique<ParkedOp<Self>>(std::move(self));
                return;
            }
            if (step != Step::writing) {
                step = Step::writing;
                ++s.layer_writes_;
                s.stream_.async_write_some(buffers, std::move(self));
                return;
            }
            --s.layer_writes_;
            self.complete(ec, n);
        }
    };

    struct Finish {
        SurfaceStream& s;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
            if (!started) {
                started = true;
                boost::asio::async_write(s.stream_, boost::asio::buffer(s.rest_), std::move(self));
                return;
            }
            s.rest_.clear();
            s.rest_pending_ = false;
            if (auto parked = std::move(s.parked_)) parked->resume();
            self.complete(ec);
        }
    };

    QuickWrite send_frames(std::string_view text, std::size_t piece) {
        if (text.size() > kQuickMax) return QuickWrite::unable;
        // A head of at most 4 bytes per frame: no frame is 64 KiB long.
        constexpr std::size_t kMostFrames = 64;
        const std::size_t frames = text.empty() ? 1 : (text.size() + piece - 1) / piece;
        if (frames > kMostFrames) return QuickWrite::unable;
        std::array<std::uint8_t, kMostFrames * 4> heads;
        std::array<iovec, kMostFrames * 2> iov;
        std::size_t at = 0;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::size_t len = std::min(piece, text.size() - at);
            std::uint8_t* h = &heads[f * 4];
            h[0] = static_cast<std::uint8_t>((f + 1 == frames ? 0x80 : 0x00) | (f == 0 ? 0x1 : 0x0));
            std::size_t head = 2;
            if (len < 126) {
                h[1] = static_cast<std::uint8_t>(len);
            } else {
                h[1] = 126;
                h[2] = static_cast<std::uint8_t>(len >> 8);
                h[3] = static_cast<std::uint8_t>(len & 0xff);
                head = 4;
            }
            iov[f * 2] = {h, head};
            iov[f * 2 + 1] = {const_cast<char*>(text.data() + at), len};
            at += len;
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = frames * 2;
        ssize_t sent;
        do sent = ::sendmsg(stream_.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent < 0) return QuickWrite::unable;  // full, or failed: the layer meets it
        std::size_t total = 0;
        for (std::size_t i = 0; i < frames * 2; ++i) total += iov[i].iov_len;
        if (static_cast<std::size_t>(sent) == total) return QuickWrite::whole;
        // Keep what did not go, in order.
        std::size_t skip = static_cast<std::size_t>(sent);
        for (std::size_t i = 0; i < frames * 2; ++i) {
            const std::size_t len = iov[i].iov_len;
            if (skip >= len) {
                skip -= len;
                continue;
            }
            rest_.append(static_cast<const char*>(iov[i].iov_base) + skip, len - skip);
            skip = 0;
        }
        rest_pending_ = true;
        return QuickWrite::rest;
    }

    boost::beast::tcp_stream stream_;
    int layer_writes_ = 0;          // the layer's writes on the socket now
    bool rest_pending_ = false;     // part of a quick write still to go
    std::string rest_;
    std::unique_ptr<Parked> parked_;  // a layer write waiting for the rest
    bool frames_ = false;              // reads go through `in_`
    boost::beast::flat_buffer in_;      // read, not yet taken or given to the layer
    std::uint64_t frame_left_ = 0;     // of the frame the layer is in, its head included
    boost::system::error_code failed_;  // met by a fill, for the layer after what is held
};

// The WebSocket layer closes the connection as it would the socket's.
inline void teardown(boost::beast::role_type role, SurfaceStream& s, boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, s.socket(), ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, SurfaceStream& s, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

struct SurfaceWs {
    explicit SurfaceWs(boost::asio::ip::tcp::socket socket) : ws(std::move(socket)) { ws_one_frame_per_message(ws); }
    boost::beast::websocket::stream<SurfaceStream> ws;
    // Bounds the closing handshake (`ws_close_deadline`); made on the
    // session's strand.
    std::optional<boost::asio::steady_timer> close_timer;
};

// Reads the surface's messages into `out` until the stream ends or fails, or
// the receiver is gone. A whole small text frame already read is unmasked
// straight from the stream's buffer; everything else (control frames,
// fragments, big or binary messages, anything wrong) is read by the
// WebSocket layer in its turn, which answers and fails it as always.
boost::asio::awaitable<void> surface_read_loop(boost::beast::websocket::stream<SurfaceStream>& ws,
                                               ChannelSender<WsFrame> out);

// The task of one accepted connection: the handshake (the Origin check
// refuses foreign pages with 403), the peer's kind, then `run`. A peer that
// is not on this PC is served only while the host runs a phone rig.
boost::asio::awaitable<void> surface_ws_connection(boost::asio::ip::tcp::socket socket,
                                                   boost::asio::ip::tcp::endpoint peer,
                                                   std::shared_ptr<const SurfacePort> port, SurfaceSessionRun run);

}  // namespace morvik
