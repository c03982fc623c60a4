/*
 * Plays a phone that talks to the host over TLS and a WebSocket. connect() does the TCP, TLS and
 * upgrade steps blocking on the caller's thread, then starts a thread that runs the io_context.
 * From then on the stream is touched only on that thread: send, pausing and the destructor post
 * their work to it. Frames and the end of the connection come back through Impl, guarded by mu and
 * announced on cv. Connect successfully once before sending or pausing, as the stream does not
 * exist earlier.
 */
#include "support/phone_client.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/fsutil.hpp"
#include "lan/identity.hpp"

namespace morvik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Throws when no certificate can be made, and so does building a PhoneClient with its default
// argument.
PhoneCert phone_cert_new() {
    auto minted = identity_mint();
    if (!minted) throw std::runtime_error(minted.error().message());
    PhoneCert c{minted->cert_der, minted->key_der, cert_fingerprint(minted->cert_der)};
    return c;
}

std::pair<std::filesystem::path, std::filesystem::path> PhoneCert::write_to(const std::filesystem::path& dir) const {
    auto cert = dir / "phone.cert.der";
    auto key = dir / "phone.key.der";
    (void)write_whole_file(cert, cert_der, 0600);
    (void)write_whole_file(key, key_der, 0600);
    return {cert, key};
}

// io is declared first so that it is destroyed last, after the stream that uses it.
struct PhoneClient::Impl {
    asio::io_context io;
    ssl::context ctx{ssl::context::tls_client};
    std::unique_ptr<beast::websocket::stream<ssl::stream<tcp::socket>>> ws;
    beast::flat_buffer buffer;
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> frames;
    bool ended = false;
    bool close_seen = false;
    std::string host_fp;
    // While reading is paused no read is pending: the guard keeps the
    // thread running meanwhile. Both on the phone's thread only.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> paused;
    bool reading = false;

    // Keeps one read pending by starting the next from the handler. Asio does not run a handler
    // inside the call that starts it, so calling read() with mu held cannot deadlock. After an
    // error no read follows, and the thread ends once no work or guard is left.
    void read() {
        reading = true;
        ws->async_read(buffer, [this](beast::error_code ec, std::size_t) {
            reading = false;
            std::lock_guard lk(mu);
            if (ec) {
                ended = true;
                // Only a WebSocket Close from the host sets this; a reset or a bare end of the TCP
                // stream leaves it false.
                close_seen = ec == beast::websocket::error::closed;
            } else {
                frames.push_back(beast::buffers_to_string(buffer.data()));
                // async_read appends to the buffer, so without this the next frame would begin
                // with the text of this one.
                buffer.consume(buffer.size());
            }
            cv.notify_all();
            if (!ec && !paused) read();
        });
    }
};

PhoneClient::PhoneClient(PhoneCert cert) : cert_(std::move(cert)), impl_(std::make_unique<Impl>()) {}

PhoneClient::~PhoneClient() {
    // Without a successful connect there is no thread and nothing to close.
    if (impl_->thread.joinable()) {
        // Closing the socket makes the pending read fail, and dropping the guard covers a paused
        // phone; run() then returns and the join ends. The host sees the connection break off
        // without a Close frame.
        asio::post(impl_->io, [this] {
            beast::error_code ec;
            auto& sock = beast::get_lowest_layer(*impl_->ws);
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
            impl_->paused.reset();
        });
        impl_->thread.join();
    }
}

bool PhoneClient::connect(std::uint16_t port, bool with_cert, const std::string& address, const std::string& from) {
    SSL_CTX* c = impl_->ctx.native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    if (with_cert) {
        impl_->ctx.use_certificate(asio::buffer(cert_.cert_der), ssl::context::asn1);
        impl_->ctx.use_private_key(asio::buffer(cert_.key_der), ssl::context::asn1);
    }
    // The phone's own check (the host fingerprint's prefix) is made by the test.
    impl_->ctx.set_verify_mode(ssl::verify_none);
    // The TLS stream copies its settings from the context when it is made, so the certificate and
    // version must be set before this.
    impl_->ws = std::make_unique<beast::websocket::stream<ssl::stream<tcp::socket>>>(impl_->io, impl_->ctx);
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(*impl_->ws);
    const auto to = asio::ip::make_address(address, ec);
    if (ec) return false;
    if (!from.empty()) {
        const auto source = asio::ip::make_address(from, ec);
        // A socket must be open before it can be bound, whereas connect() below opens one by
        // itself. Port 0 lets the system choose.
        if (!ec) sock.open(to.is_v4() ? tcp::v4() : tcp::v6(), ec);
        if (!ec) sock.bind(tcp::endpoint(source, 0), ec);
        if (ec) return false;
    }
    sock.connect(tcp::endpoint(to, port), ec);
    if (ec) return false;
    if (hello_delay_.count() > 0) std::this_thread::sleep_for(hello_delay_);
    // In TLS 1.3 the client can finish before the host has judged its certificate, so a refusal
    // may show only in the WebSocket handshake or a later read.
    impl_->ws->next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return false;
    if (X509* host = SSL_get0_peer_certificate(impl_->ws->next_layer().native_handle())) {
        int n = i2d_X509(host, nullptr);
        std::string der(static_cast<std::size_t>(n), '\0');
        // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy. The
        // certificate is borrowed from the connection and must not be freed.
        auto* p = reinterpret_cast<unsigned char*>(der.data());
        i2d_X509(host, &p);
        impl_->host_fp = cert_fingerprint(der);
    }
    // 1 << 24 is 16,777,216 bytes; a larger message fails the read and ends the connection.
    impl_->ws->read_message_max(std::size_t(1) << 24);
    impl_->ws->handshake(address, "/", ec);
    if (ec) return false;
    // Queued before the thread starts, as run() would return at once with no work.
    impl_->read();
    impl_->thread = std::thread([this] { impl_->io.run(); });
    return true;
}

void PhoneClient::pause_reading() {
    asio::post(impl_->io, [this] { impl_->paused.emplace(impl_->io.get_executor()); });
}

void PhoneClient::resume_reading() {
    asio::post(impl_->io, [this] {
        impl_->paused.reset();
        // If the read from before the pause is still under way, its handler carries on by itself;
        // a second one must not overlap it.
        if (!impl_->reading && !impl_->ended) impl_->read();
    });
}

std::string PhoneClient::host_fingerprint() const { return impl_->host_fp; }

bool PhoneClient::send(const Json& frame) {
    // Once the host has ended the connection the phone's thread may be gone
    // too, and nothing would run the write.
    if (closed(std::chrono::milliseconds(0))) return false;
    // Shared, because the caller may give up after 10 seconds while the write still uses both.
    // True means the write completed, not that the host has read the frame.
    auto done = std::make_shared<std::promise<bool>>();
    auto text = std::make_shared<std::string>(frame.dump());
    asio::post(impl_->io, [this, done, text] {
        impl_->ws->text(true);
        impl_->ws->async_write(asio::buffer(*text),
                               [done, text](beast::error_code ec, std::size_t) { done->set_value(!ec); });
    });
    auto written = done->get_future();
    return written.wait_for(std::chrono::seconds(10)) == std::future_status::ready && written.get();
}

// Frames received before the end are still handed out after it; then the result is empty without
// waiting. Text that is not JSON gives a discarded value, not an empty result.
std::optional<Json> PhoneClient::next(std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, limit, [&] { return !impl_->frames.empty() || impl_->ended; });
    if (impl_->frames.empty()) return std::nullopt;
    std::string text = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    return Json::parse(text, nullptr, false);
}

// The end is noticed only by a read, so while reading is paused with none pending this stays
// false.
bool PhoneClient::closed(std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, limit, [&] { return impl_->ended; });
}

bool PhoneClient::got_close() const {
    std::lock_guard lk(impl_->mu);
    return impl_->close_seen;
}

// True means the pair frame was sent; the host's answer is left for next().
bool PhoneClient::pair(std::uint16_t port, const std::string& nonce, const std::string& nickname) {
    if (!connect(port)) return false;
    auto hello = next();
    if (!hello || (*hello)["t"] != "hello") return false;
    return send(Json{{"t", "pair"}, {"nonce", nonce}, {"nickname", nickname}});
}

}  // namespace morvik::test
