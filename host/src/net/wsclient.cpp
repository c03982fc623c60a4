#include "net/wsclient.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/json_peer.hpp"
#include "core/blocking.hpp"
#include "core/memory.hpp"
#include "core/quick_run.hpp"
#include "core/text.hpp"
#include "core/workers.hpp"
#include "core/ws_socket.hpp"
#include "core/ws_url.hpp"
#include "net/attempt.hpp"
#include "net/ws_frames.hpp"
#include "net/ws_tap.hpp"
#include "net/tcp_listen.hpp"
#include "net/tcp_open.hpp"
#include "net/tls_detail.hpp"
#include "platform/root_certs.hpp"

namespace morvik {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// ---- TLS client configuration ----

namespace {

std::string openssl_error_text() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "the TLS layer refused its settings";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

}  // namespace

Result<TlsConfig> tls_client_config_build(const std::vector<std::string>& der_roots) {
    try {
        ssl::context ctx(ssl::context::tls_client);
        SSL_CTX* h = ctx.native_handle();
        X509_STORE* store = SSL_CTX_get_cert_store(h);
        std::size_t added = 0;
        for (const auto& der : der_roots) {
            const auto* p = reinterpret_cast<const unsigned char*>(der.data());
            X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            if (!cert) continue;
            if (X509_STORE_add_cert(store, cert) == 1) ++added;
            X509_free(cert);
        }
        ERR_clear_error();
        if (added == 0) return fail("this PC has no trusted certificates to check a secure site with");
        if (SSL_CTX_set_min_proto_version(h, TLS1_3_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(h, TLS1_3_VERSION) != 1)
            return fail(openssl_error_text());
        SSL_CTX_set_verify(h, SSL_VERIFY_PEER, nullptr);
        return std::make_shared<const TlsClientConfig>(std::move(ctx));
    } catch (const boost::system::system_error& e) {
        return fail(e.code().message());
    }
}

Result<TlsConfig> TlsConfigCell::get() {
    {
        std::lock_guard lk(mu_);
        if (cell_) return cell_;
    }
    // Built outside the lock: reading the store may take a while. Two first
    // callers may both build; the first stored wins and both get it.
    auto built = tls_client_config_build(roots_());
    if (!built) return built;
    std::lock_guard lk(mu_);
    if (!cell_) cell_ = std::move(*built);
    return cell_;
}

Result<TlsConfig> tls_client_config() {
    static TlsConfigCell cell([] { return SystemRootCertificates().server_roots(); });
    return cell.get();
}

Result<TlsConfig> tls_config_from(const TlsConfigSource& source) {
    return source ? source() : tls_client_config();
}

namespace net {

bool tls_site_name_ok(std::string_view host) {
    boost::system::error_code ec;
    asio::ip::make_address(std::string(host), ec);
    if (!ec) return true;
    std::string_view name = host;
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    for (;;) {
        size_t dot = name.find('.', start);
        std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool tls_prepare(SSL* ssl, const std::string& host) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string tls_failure_text(SSL* ssl, const boost::system::error_code& ec) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
    return ec.message();
}

}  // namespace net

// ---- the connection ----

namespace detail {

constexpr std::size_t kWsFrameQueue = 256;
// What the messages read and not yet taken may hold together: past it the
// socket is not read, so a peer sending big messages faster than they are
// taken waits in TCP instead of growing the host.
constexpr std::size_t kWsQueueBytes = std::size_t(32) << 20;
constexpr std::size_t kPingMax = 125;  // a control frame's payload
// The most one read of a message takes from the socket and checks (its
// text's UTF-8) before the thread takes its next turn: some 30 µs of work.
constexpr std::size_t kWsReadStep = 64 * 1024;

// The pool long messages are gathered and parsed on (see
// `ws_parse_pool_install`).
std::mutex g_parse_mu;
std::shared_ptr<BlockingPool> g_parse_pool;

std::shared_ptr<BlockingPool> parse_pool() {
    std::lock_guard lk(g_parse_mu);
    if (!g_parse_pool) g_parse_pool = blocking_pool_new(2);
    return g_parse_pool;
}

// The text parsed, keeping only what `keep` names when there is one. It is
// mended in place (see json_mend_peer_text), so a big message is not copied
// for that.
std::optional<Json> ws_parse_text(std::string& text, const JsonKeep* keep) {
    if (keep) return json_take_keeping(text, *keep);
    json_mend_peer_text(text);
    return json_try_parse(text);
}

// A message's text (in its data) as the reader gets it, parsed as `parsing`
// asks. A short message is taken here; a long one is parsed and let go on
// the parse pool, so its size costs nothing on the thread that reads the
// connection, and its text's room is kept for the next long one (see
// memory_room_give). A big one is parsed under the peers' permit, which the
// message keeps while what was kept of it is big.
asio::awaitable<void> message_take(WsParsing parsing, const JsonKeep* keep, WsRead& r) {
    r.size = r.message.data.size();
    const bool text = r.message.kind == WsMessage::Kind::text;
    const bool apart = r.size > kWsParseHere;
    const bool parse = text && (parsing == WsParsing::json || (parsing == WsParsing::big && apart));
    r.parsed = parse;
    if (!apart) {
        if (parse) {
            r.json = ws_parse_text(r.message.data, keep);
            std::string().swap(r.message.data);
            if (r.json) r.weight = json_weight(*r.json);
        }
        co_return;
    }
    const bool big = parse && r.size > kBigMessageBytes;
    std::shared_ptr<AsyncPermit::Held> permit;
    if (big) {
        auto take_op = peer_message_permit().acquire();
        AsyncPermit::Held got = co_await std::move(take_op);
        permit = std::make_shared<AsyncPermit::Held>(std::move(got));
    }
    struct Taken {
        std::string text;
        std::optional<Json> json;
        std::size_t weight = 0;
    };
    std::shared_ptr<BlockingPool> pool = parse_pool();
    auto take_op = pool->run([text = std::move(r.message.data), parse, keep, big]() mutable {
        Taken out;
        out.text = std::move(text);
        if (parse) {
            out.json = ws_parse_text(out.text, keep);
            memory_room_give(std::move(out.text));
            out.text.clear();
            if (out.json) out.weight = json_weight(*out.json);
        }
        // What the message took and the reader does not get is free now.
        if (big) memory_freed_big();
        return out;
    });
    Taken taken = co_await std::move(take_op);
    r.message.data = std::move(taken.text);
    r.json = std::move(taken.json);
    r.weight = taken.weight;
    if (permit && r.weight > kBigMessageBytes) r.hold = std::move(permit);
}

struct WsCore {
    explicit WsCore(asio::any_io_executor e) : ex(std::move(e)) {}
    virtual ~WsCore() = default;
    // The connection's strand: every operation on the stream runs on it.
    asio::any_io_executor ex;
    WsReading reading = WsReading::immediate;
    WsParsing parsing = WsParsing::none;
    JsonKeepPtr keep;  // none: every message whole
    std::uint64_t message_limit = std::uint64_t(16) << 20;  // the WebSocket layer's own unless set

    virtual asio::awaitable<Status> write(WsMessage m) = 0;
    virtual void start_reader(ChannelSender<WsRead> out) = 0;
    // Closes the TCP socket; on the strand.
    virtual void shut() = 0;

    static WsConnection connection(std::shared_ptr<WsCore> core);
};

// While paused the socket asks the kernel for this many bytes before it
// counts as readable, so arriving segments wake no thread.
constexpr int kBatchLowMark = 16 * 1024;

// A message's text as the layer reads it: one string, which goes to the
// parse as it is, never copied into one. A long text is read into the room
// a long text before it left (see memory_room_give), so a burst of long
// messages is not read into fresh pages each time.
class WsTextBuffer {
public:
    using const_buffers_type = asio::const_buffer;
    using mutable_buffers_type = asio::mutable_buffer;

    std::size_t size() const { return size_; }
    std::size_t max_size() const { return text_.max_size(); }
    std::size_t capacity() const { return text_.capacity(); }
    const_buffers_type data() const { return {text_.data(), size_}; }
    mutable_buffers_type prepare(std::size_t n) {
        const std::size_t want = size_ + n;
        if (want > text_.capacity() && want >= kMemoryBigReply) {
            std::string room = memory_room_take(want);
            if (room.capacity() >= want) {
                room.assign(text_, 0, size_);
                text_.swap(room);
            }
        }
        // Grown without zero-filling: the read fills it, and `take` cuts
        // what was not.
        if (text_.size() < want) text_.resize_and_overwrite(want, [](char*, std::size_t k) { return k; });
        return {text_.data() + size_, n};
    }
    void commit(std::size_t n) { size_ += std::min(n, text_.size() - size_); }
    void consume(std::size_t n) {
        n = std::min(n, size_);
        text_.erase(0, n);
        size_ -= n;
    }
    // The text read; the buffer starts empty for the next message.
    std::string take() {
        text_.resize(size_);
        size_ = 0;
        return std::exchange(text_, std::string());
    }
    // Lets go of what was read (a message past the connection's limit).
    void drop() {
        size_ = 0;
        memory_room_give(std::exchange(text_, std::string()));
    }

private:
    std::string text_;  // [0, size_) read, the rest made ready for a read
    std::size_t size_ = 0;
};

// The plain socket under every connection without TLS.
using WsTap = WsTapOf<tcp::socket>;

// The halves' shared claim on the socket: the last one gone closes it.
struct WsOwner {
    explicit WsOwner(std::shared_ptr<WsCore> c) : core(std::move(c)) {}
    ~WsOwner() { asio::post(core->ex, [c = core] { c->shut(); }); }
    std::shared_ptr<WsCore> core;
};

template <class Stream>
struct WsCoreOf final : WsCore, std::enable_shared_from_this<WsCoreOf<Stream>> {
    template <class... Args>
    WsCoreOf(asio::any_io_executor e, TlsConfig keep, Args&&... args)
        : WsCore(std::move(e)), tls(std::move(keep)), ws(std::forward<Args>(args)...) {
        ws_one_frame_per_message(ws);
    }

    TlsConfig tls;  // the TLS context must outlive the stream
    websocket::stream<Stream> ws;
    WsTextBuffer buf;  // the message being read

    asio::awaitable<Status> write(WsMessage m) override {
        boost::system::error_code ec;
        switch (m.kind) {
        case WsMessage::Kind::text:
        case WsMessage::Kind::binary: {
            ws.text(m.kind == WsMessage::Kind::text);
            auto write_op = ws.async_write(asio::buffer(m.data), asio::as_tuple(asio::use_awaitable));
            auto [wec, n] = co_await std::move(write_op);
            ec = wec;
            break;
        }
        case WsMessage::Kind::ping: {
            websocket::ping_data payload(m.data.substr(0, kPingMax));
            auto ping_op = ws.async_ping(payload, asio::as_tuple(asio::use_awaitable));
            auto [pec] = co_await std::move(ping_op);
            ec = pec;
            break;
        }
        case WsMessage::Kind::pong: {
            websocket::ping_data payload(m.data.substr(0, kPingMax));
            auto pong_op = ws.async_pong(payload, asio::as_tuple(asio::use_awaitable));
            auto [pec] = co_await std::move(pong_op);
            ec = pec;
            break;
        }
        case WsMessage::Kind::close: {
            websocket::close_reason why(m.close_code.value_or(1000));
            auto close_op = ws.async_close(why, asio::as_tuple(asio::use_awaitable));
            auto [cec] = co_await std::move(close_op);
            ec = cec;
            break;
        }
        }
        if (ec) co_return fail(ec.message());
        co_return Status{};
    }

    void start_reader(ChannelSender<WsRead> out) override {
        asio::co_spawn(ex, read_loop(this->shared_from_this(), std::move(out)), asio::detached);
    }

    void shut() override {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws).close(ec);
    }

    // A data message to the reader, its text taken as `parsing` asks;
    // true once nobody reads any more.
    static asio::awaitable<bool> hand_over(const WsCore& core, ChannelSender<WsRead>& out, WsRead r) {
        auto take_op = message_take(core.parsing, core.keep.get(), r);
        co_await std::move(take_op);
        auto send_op = out.send(std::move(r));
        std::optional<WsRead> unsent = co_await std::move(send_op);  // given back when nobody reads
        co_return unsent.has_value();
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<WsCoreOf> self, ChannelSender<WsRead> out) {
        auto& ws = self->ws;
        // Pings and pongs are answered by the stream; the reader still sees them.
        ws.control_callback([&out](websocket::frame_type kind, std::string_view payload) {
            if (kind == websocket::frame_type::close) return;
            WsRead r;
            r.what = WsRead::What::message;
            r.message.kind = kind == websocket::frame_type::ping ? WsMessage::Kind::ping : WsMessage::Kind::pong;
            r.message.data = std::string(payload);
            out.try_send(std::move(r));  // a reader far behind misses a ping, not a message
        });
        QuickRun pacer(kWsBatchGap, kWsBatchRun);
        std::optional<asio::steady_timer> pause;
        for (;;) {
            if constexpr (std::is_same_v<Stream, WsTap>) {
                // Only between frames with nothing held, and only once the
                // socket is empty: then no message waits behind the pause.
                auto& tap = ws.next_layer();
                auto& sock = tap.next_layer();
                const bool quick = self->reading == WsReading::batched && pacer.quick();
                boost::system::error_code aec;
                if (quick && tap.between_frames() && tap.held().empty() && sock.available(aec) == 0 && !aec) {
                    if (!pause) pause.emplace(self->ex);
                    socket_low_mark_set(sock.native_handle(), kBatchLowMark);
                    pause->expires_after(kWsBatchPause);
                    auto wait_op = pause->async_wait(asio::as_tuple(asio::use_awaitable));
                    co_await std::move(wait_op);
                    // Back to 1 before reading, or a read finding the socket
                    // empty would wait for a readiness the kernel never gives.
                    if (sock.is_open()) socket_low_mark_set(sock.native_handle(), 1);
                    pacer.resumed(QuickRun::Clock::now());
                }
                // All that came in one read, and the whole data messages in
                // it straight to the reader; a partial one, a control frame
                // or anything amiss goes through the layer below.
                if (tap.between_frames()) {
                    if (quick) tap.fill_now();
                    bool took = false;
                    bool gone = false;
                    while (!tap.held().empty()) {
                        WsTake t = ws_message_take(tap.held(), self->message_limit);
                        if (t.end != WsTake::End::message) break;
                        tap.take(t.used);
                        took = true;
                        WsRead r;
                        r.what = WsRead::What::message;
                        r.message.kind = t.text ? WsMessage::Kind::text : WsMessage::Kind::binary;
                        r.message.data = std::move(t.data);
                        if (self->reading == WsReading::batched) pacer.taken(QuickRun::Clock::now());
                        auto send_op = hand_over(*self, out, std::move(r));
                        if (co_await std::move(send_op)) {
                            gone = true;  // nobody reads any more
                            break;
                        }
                    }
                    if (gone) break;
                    if (took) {
                        tcp_ack_now(beast::get_lowest_layer(ws));
                        continue;
                    }
                }
            }
            // The message a step at a time: each step reads and checks at
            // most kWsReadStep bytes, so a message of many MiB never holds
            // the thread that reads it (and whatever else waits for a turn
            // there) much longer than a small one does.
            // A message past the connection's limit is read on and thrown
            // away as it comes, only counted; the layer below stops it
            // kWsOversizeRead bytes further.
            boost::system::error_code ec;
            std::uint64_t dropped = 0;
            do {
                auto read_op = ws.async_read_some(self->buf, kWsReadStep, asio::as_tuple(asio::use_awaitable));
                auto [step_ec, step_n] = co_await std::move(read_op);
                ec = step_ec;
                if (!ec && dropped + self->buf.size() > self->message_limit) {
                    dropped += self->buf.size();
                    self->buf.drop();
                }
            } while (!ec && !ws.is_message_done());
            if (!ec) tcp_ack_now(beast::get_lowest_layer(ws));
            WsRead r;
            if (dropped > 0 || ec == websocket::error::message_too_big) {
                WsOversize o;
                o.limit = self->message_limit;
                // Past what is read on, or cut short: it was longer than that.
                o.more = static_cast<bool>(ec);
                o.size = ec == websocket::error::message_too_big ? self->message_limit + kWsOversizeRead : dropped;
                r.what = WsRead::What::failed;
                r.error = fmt::format("a message of {}{} bytes is longer than the {} this connection takes",
                                      o.more ? "more than " : "", o.size, o.limit);
                r.oversize = o;
                // No close frame from here: the connection's writer may be
                // closing it at the same time, and the layer takes one close
                // at a time. The reader drops the connection on the failure.
                auto send_op = out.send(std::move(r));
                co_await std::move(send_op);
                break;
            }
            if (ec == websocket::error::closed) {
                r.what = WsRead::What::message;
                r.message.kind = WsMessage::Kind::close;
                const auto& reason = ws.reason();
                if (reason.code != websocket::close_code::none) r.message.close_code = reason.code;
                r.message.data.assign(reason.reason.data(), reason.reason.size());
                auto send_op = out.send(std::move(r));
                co_await std::move(send_op);
                break;  // the stream ends after its close frame
            }
            if (ec) {
                r.what = WsRead::What::failed;
                r.error = ec.message();
                // The layer below checks every text message's UTF-8 and ends
                // the connection on a fault, as the protocol asks.
                r.not_utf8 = ec == websocket::error::bad_frame_payload;
                auto send_op = out.send(std::move(r));
                co_await std::move(send_op);
                break;
            }
            r.what = WsRead::What::message;
            r.message.kind = ws.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
            // The message's text goes with it; the next one starts a text of
            // its own, so none of a big one's is kept here.
            r.message.data = self->buf.take();
            if (self->reading == WsReading::batched) pacer.taken(QuickRun::Clock::now());
            auto send_op = hand_over(*self, out, std::move(r));
            if (co_await std::move(send_op)) break;  // nobody reads any more
        }
        ws.control_callback();
    }
};

}  // namespace detail

void ws_parse_pool_install(std::shared_ptr<BlockingPool> pool) {
    std::lock_guard lk(detail::g_parse_mu);
    detail::g_parse_pool = std::move(pool);
}

void ws_let_go(Json&& value, std::size_t weight, std::shared_ptr<void> hold) {
    if (weight < kWsLetGoApart) {
        Json().swap(value);
        return;
    }
    detail::parse_pool()->post([v = std::move(value), hold = std::move(hold)]() mutable {
        Json().swap(v);
        hold.reset();
        memory_freed_big();
    });
}

namespace detail {

WsConnection WsCore::connection(std::shared_ptr<WsCore> core) {
    auto owner = std::make_shared<WsOwner>(core);
    auto wake = std::make_shared<Signal>();
    auto [tx, rx] = make_weighed_channel<WsRead>(core->ex, kWsFrameQueue, kWsQueueBytes,
                                                 [](const WsRead& r) { return r.parsed ? r.weight : r.message.data.size(); },
                                                 wake);
    core->start_reader(std::move(tx));
    WsConnection c;
    c.sender.owner_ = owner;
    c.reader.owner_ = owner;
    c.reader.frames_ = std::move(rx);
    c.reader.wake_ = std::move(wake);
    return c;
}

}  // namespace detail

asio::awaitable<WsRead> WsReader::next() {
    if (!owner_) co_return WsRead{};
    std::optional<WsRead> got = co_await frames_.receive();
    co_return got ? std::move(*got) : WsRead{};
}

asio::awaitable<WsRead> WsReader::next(std::chrono::steady_clock::duration limit) {
    if (!owner_) co_return WsRead{};
    std::optional<SignalTimer> timer;
    for (;;) {
        std::optional<WsRead> got;
        switch (frames_.try_receive(got)) {
        case TryReceive::value: co_return std::move(*got);
        case TryReceive::closed: co_return WsRead{};
        case TryReceive::empty: break;
        }
        if (timer && timer->fired()) {
            WsRead r;
            r.what = WsRead::What::timeout;
            co_return r;
        }
        if (!timer) timer.emplace(co_await asio::this_coro::executor, wake_, limit);
        co_await wake_->wait();
    }
}

std::optional<WsRead> WsReader::try_next() {
    if (!owner_) return WsRead{};
    std::optional<WsRead> got;
    switch (frames_.try_receive(got)) {
    case TryReceive::value: return got;
    case TryReceive::closed: return WsRead{};
    case TryReceive::empty: break;
    }
    return std::nullopt;
}

asio::awaitable<Status> WsSender::send(WsMessage m) {
    if (!owner_) co_return fail("the connection is closed");
    auto core = owner_->core;
    auto co_spawn_op = asio::co_spawn(core->ex, core->write(std::move(m)), asio::use_awaitable);
    co_return co_await std::move(co_spawn_op);
}

asio::awaitable<Status> WsSender::send_text(std::string text) {
    WsMessage m;
    m.data = std::move(text);
    auto send_op = send(std::move(m));
    co_return co_await std::move(send_op);
}

asio::awaitable<Status> WsSender::send_binary(std::string bytes) {
    WsMessage m;
    m.kind = WsMessage::Kind::binary;
    m.data = std::move(bytes);
    auto send_op = send(std::move(m));
    co_return co_await std::move(send_op);
}

std::function<void()> WsSender::shutter() const {
    if (!owner_) return [] {};
    std::weak_ptr<detail::WsCore> weak = owner_->core;
    return [weak] {
        if (auto core = weak.lock()) asio::post(core->ex, [core] { core->shut(); });
    };
}

asio::awaitable<Status> WsSender::close(uint16_t code) {
    WsMessage m;
    m.kind = WsMessage::Kind::close;
    m.close_code = code;
    auto send_op = send(std::move(m));
    co_return co_await std::move(send_op);
}

// ---- opening ----

namespace {

struct WsTarget {
    bool secure = false;
    std::string host;         // without brackets
    std::string port;         // decimal
    std::string host_header;  // host and port as written
    std::string target;       // path and query, "/" at least
    std::optional<std::uint64_t> message_limit;  // none: the WebSocket layer's own
    WsReading reading = WsReading::immediate;
    WsParsing parsing = WsParsing::none;
    JsonKeepPtr keep;
};

bool scheme_chars_ok(std::string_view s) {
    if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// The authority and what follows it ("host:port/path?query"), with any
// name and password before an at sign left out.
std::optional<WsUrl> split_authority(std::string_view rest, bool& port_written) {
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    size_t bracket = authority.rfind(']');
    port_written = authority.find(':', bracket == std::string_view::npos ? 0 : bracket) != std::string_view::npos;
    auto parsed = parse_ws_authority(std::string(authority) + std::string(tail));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

Result<WsTarget> ws_target(std::string_view address) {
    auto not_ws = [&] { return fail(fmt::format("{} is not a WebSocket address", address)); };
    size_t sep = address.find("://");
    std::string_view scheme;
    std::string_view rest = address;
    if (sep != std::string_view::npos) {
        scheme = address.substr(0, sep);
        if (!scheme_chars_ok(scheme)) return not_ws();
        rest = address.substr(sep + 3);
    } else if (address.empty() || address.find_first_of("/?#") == 0) {
        return not_ws();  // a path alone names no authority
    }
    bool port_written = false;
    auto url = split_authority(rest, port_written);
    if (!url) return not_ws();
    if (scheme != "ws" && scheme != "wss") return fail(fmt::format("{} does not start with ws:// or wss://", address));
    WsTarget t;
    t.secure = scheme == "wss";
    t.host = url->host;
    while (!t.host.empty() && (t.host.front() == '[' || t.host.front() == ']')) t.host.erase(0, 1);
    while (!t.host.empty() && (t.host.back() == '[' || t.host.back() == ']')) t.host.pop_back();
    if (t.host.empty()) return fail(fmt::format("{} names no host", address));
    t.port = port_written ? url->port : (t.secure ? "443" : "80");
    t.host_header = url->authority;
    t.target = url->path;
    return t;
}

template <class Stream>
asio::awaitable<Result<WsConnection>> ws_handshake(std::shared_ptr<detail::WsCoreOf<Stream>> core, WsTarget t) {
    if (t.message_limit) core->message_limit = *t.message_limit;
    // The layer's own limit lies past the connection's: a message between
    // the two is read to its end to learn its size (see `read_loop`).
    core->ws.read_message_max(core->message_limit + kWsOversizeRead);
    core->reading = t.reading;
    core->parsing = t.parsing;
    core->keep = t.keep;
    // Exactly the standard upgrade headers: no user agent, origin or extension.
    core->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::connection, "Upgrade"); }));
    auto handshake_op = core->ws.async_handshake(t.host_header, t.target, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(handshake_op);
    if (ec) co_return fail(ec.message());
    if constexpr (std::is_same_v<Stream, detail::WsTap>) core->ws.next_layer().frames();
    co_return detail::WsCore::connection(core);
}

asio::awaitable<Result<WsConnection>> ws_attempt(WsTarget t, TlsConfigSource tls,
                                                 std::shared_ptr<net::AttemptAbort> abort) {
    auto ex = co_await asio::this_coro::executor;
    net::CloserScope closer(abort);
    auto tcp_open_op = net::tcp_open(t.host, t.port, closer);
    auto opened = co_await std::move(tcp_open_op);
    if (!opened) co_return fail(opened.error());
    tcp::socket sock = std::move(*opened);

    // Every plain connection reads through the tap, batched or not: the
    // layer above reads a frame's head into a buffer of 1.5 KB, and a peer
    // that sends a long message in frames of a few KB would otherwise cost
    // two reads of the socket a frame (8,000 for 16 MiB in 4 KB frames),
    // which is most of what a long message costs.
    if (!t.secure) {
        auto core = std::make_shared<detail::WsCoreOf<detail::WsTap>>(ex, nullptr, std::move(sock));
        closer.set([core] { core->shut(); });
        auto ws_handshake_op = ws_handshake(core, std::move(t));
        co_return co_await std::move(ws_handshake_op);
    }
    if (!net::tls_site_name_ok(t.host)) co_return fail(fmt::format("{} is not a site name", t.host));
    auto cfg = tls_config_from(tls);
    if (!cfg) co_return fail(cfg.error());
    TlsConfig keep = *cfg;
    auto core = std::make_shared<detail::WsCoreOf<ssl::stream<tcp::socket>>>(ex, keep, std::move(sock), keep->ctx);
    closer.set([core] { core->shut(); });
    SSL* handle = core->ws.next_layer().native_handle();
    if (!net::tls_prepare(handle, t.host))
        co_return fail(fmt::format("{} refused a secure connection: {}", t.host, openssl_error_text()));
    auto tls_handshake_op = core->ws.next_layer().async_handshake(ssl::stream_base::client,
                                                                  asio::as_tuple(asio::use_awaitable));
    auto [hec] = co_await std::move(tls_handshake_op);
    if (hec)
        co_return fail(fmt::format("{} refused a secure connection: {}", t.host, net::tls_failure_text(handle, hec)));
    auto ws_handshake_op = ws_handshake(core, std::move(t));
    co_return co_await std::move(ws_handshake_op);
}

}  // namespace

asio::awaitable<Result<WsConnection>> ws_connect(std::string address, TlsConfigSource tls,
                                                 std::optional<std::uint64_t> message_limit, WsReading reading,
                                                 WsParsing parsing, JsonKeepPtr keep) {
    auto t = ws_target(address);
    if (!t) co_return std::unexpected(t.error());
    t->message_limit = message_limit;
    t->reading = reading;
    t->parsing = parsing;
    t->keep = std::move(keep);
    // The connection's operations run one at a time: on the context kept
    // for peers (else one apart from the caller's) as it is (one thread, no
    // strand to pass through per frame), else on a strand of their own.
    auto caller = co_await asio::this_coro::executor;
    auto strand = serial_executor(worker_for_peers(caller));
    auto abort = std::make_shared<net::AttemptAbort>(strand);
    auto run_within_op = net::run_within(strand, abort, kWsConnectLimit,
                                         ws_attempt(std::move(*t), std::move(tls), abort));
    auto got = co_await std::move(run_within_op);
    if (!got) co_return fail(fmt::format("{} did not answer", address));
    co_return std::move(*got);
}

std::string ws_address_normalise(std::string_view typed, std::string_view default_scheme, uint16_t default_port) {
    std::string_view text = trim_space(typed);
    std::string scheme;
    std::string_view rest = text;
    if (size_t sep = text.find("://"); sep != std::string_view::npos) {
        scheme = std::string(text.substr(0, sep));
        for (char& c : scheme)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        rest = text.substr(sep + 3);
    } else {
        scheme = std::string(default_scheme);
    }
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t bracket = host.rfind(']');
    bool names_port = host.find(':', bracket == std::string_view::npos ? 0 : bracket) != std::string_view::npos;
    if (names_port || host.empty() || scheme == "wss" || scheme == "https")
        return fmt::format("{}://{}{}", scheme, host, path);
    return fmt::format("{}://{}:{}{}", scheme, host, default_port, path);
}

}  // namespace morvik
