#include "support/raw_test_server.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace morvik::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct RawTestServer::Impl {
    Handler handler;
    RawServerOptions options;
    asio::io_context io;
    std::unique_ptr<ssl::context> tls;
    tcp::acceptor acceptor{io};
    uint16_t port = 0;
    std::atomic<bool> stopping{false};

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> received;
    std::vector<std::string> names;  // SNI per connection
    std::size_t done = 0;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::mutex close_mu;  // closing a socket against the stop's shutdown of it

    std::thread accept_thread;
    std::vector<std::thread> workers;

    void record(std::size_t index, std::string_view bytes) {
        {
            std::lock_guard lk(mu);
            received[index].append(bytes);
        }
        cv.notify_all();
    }
    void accept_loop();
    void serve(std::shared_ptr<tcp::socket> sock, std::size_t index);
};

namespace {

class Conn final : public RawConn {
public:
    Conn(RawTestServer::Impl& server, std::shared_ptr<tcp::socket> sock, std::size_t index)
        : server_(server), sock_(std::move(sock)), index_(index) {
        if (server_.tls) stream_ = std::make_unique<ssl::stream<tcp::socket&>>(*sock_, *server_.tls);
    }

    bool handshake() {
        if (!stream_) return true;
        error_code ec;
        stream_->handshake(ssl::stream_base::server, ec);
        if (ec) return false;
        const char* name = SSL_get_servername(stream_->native_handle(), TLSEXT_NAMETYPE_host_name);
        std::lock_guard lk(server_.mu);
        server_.names[index_] = name ? name : "";
        return true;
    }

    std::string read_head() override {
        while (pending_.find("\r\n\r\n") == std::string::npos)
            if (!fill()) return take(pending_.size());
        return take(pending_.find("\r\n\r\n") + 4);
    }

    std::string read_request() override {
        std::string head = read_head();
        std::size_t length = 0;
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(lower.substr(at + 17));
        return head + read_exact(length);
    }

    std::string read_exact(std::size_t n) override {
        while (pending_.size() < n)
            if (!fill()) break;
        return take(std::min(n, pending_.size()));
    }

    bool send(std::string_view bytes) override {
        error_code ec;
        if (stream_) asio::write(*stream_, asio::buffer(bytes.data(), bytes.size()), ec);
        else asio::write(*sock_, asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }

    void pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

    void close() override {
        error_code ec;
        if (stream_) stream_->shutdown(ec);
        std::lock_guard lk(server_.close_mu);
        sock_->shutdown(tcp::socket::shutdown_both, ec);
        sock_->close(ec);
    }

    void reset() override {
        error_code ec;
        std::lock_guard lk(server_.close_mu);
        sock_->set_option(asio::socket_base::linger(true, 0), ec);
        sock_->close(ec);
    }

    void wait_client_gone() override {
        while (fill()) {
        }
    }

private:
    bool fill() {
        char buf[4096];
        error_code ec;
        std::size_t n = stream_ ? stream_->read_some(asio::buffer(buf), ec) : sock_->read_some(asio::buffer(buf), ec);
        if (n > 0) {
            pending_.append(buf, n);
            server_.record(index_, std::string_view(buf, n));
        }
        return !ec && n > 0;
    }
    std::string take(std::size_t n) {
        std::string out = pending_.substr(0, n);
        pending_.erase(0, n);
        return out;
    }

    RawTestServer::Impl& server_;
    std::shared_ptr<tcp::socket> sock_;
    std::size_t index_;
    std::unique_ptr<ssl::stream<tcp::socket&>> stream_;
    std::string pending_;
};

}  // namespace

void RawTestServer::Impl::serve(std::shared_ptr<tcp::socket> sock, std::size_t index) {
    {
        Conn conn(*this, sock, index);
        if (conn.handshake()) handler(conn);
        error_code ec;
        std::lock_guard lk(close_mu);
        sock->close(ec);
    }
    {
        std::lock_guard lk(mu);
        ++done;
    }
    cv.notify_all();
}

void RawTestServer::Impl::accept_loop() {
    for (;;) {
        auto sock = std::make_shared<tcp::socket>(io);
        error_code ec;
        acceptor.accept(*sock, ec);
        if (stopping || ec) return;
        std::size_t index;
        {
            std::lock_guard lk(mu);
            index = received.size();
            received.emplace_back();
            names.emplace_back();
            sockets.push_back(sock);
        }
        workers.emplace_back([this, sock, index] { serve(sock, index); });
    }
}

RawTestServer::RawTestServer(Handler handler, RawServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->options = std::move(options);
    if (impl_->options.tls) {
        impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(impl_->options.tls->cert_pem.string());
        impl_->tls->use_private_key_file(impl_->options.tls->key_pem.string(), ssl::context::pem);
        if (impl_->options.tls12_only) SSL_CTX_set_max_proto_version(impl_->tls->native_handle(), TLS1_2_VERSION);
    }
    auto address = asio::ip::make_address(impl_->options.ipv6 ? "::1" : "127.0.0.1");
    tcp::endpoint ep(address, impl_->options.port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

RawTestServer::~RawTestServer() {
    impl_->stopping = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    impl_->accept_thread.join();
    {
        std::lock_guard lk(impl_->mu);
        std::lock_guard ck(impl_->close_mu);
        error_code ec;
        for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);  // wakes blocked handlers
    }
    for (auto& t : impl_->workers) t.join();
}

uint16_t RawTestServer::port() const { return impl_->port; }

std::size_t RawTestServer::connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->received.size();
}

std::vector<std::string> RawTestServer::received() const {
    std::lock_guard lk(impl_->mu);
    return impl_->received;
}

std::vector<std::string> RawTestServer::server_names() const {
    std::lock_guard lk(impl_->mu);
    return impl_->names;
}

std::string RawTestServer::first_received() const {
    std::lock_guard lk(impl_->mu);
    return impl_->received.empty() ? std::string() : impl_->received.front();
}

bool RawTestServer::wait_done(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, limit, [&] { return impl_->done >= n; });
}

std::string ws_accept_for(std::string_view request_head) {
    std::string lower(request_head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("sec-websocket-key:");
    if (at == std::string::npos) return {};
    at += 18;
    auto end = request_head.find("\r\n", at);
    std::string key(request_head.substr(at, end - at));
    while (!key.empty() && key.front() == ' ') key.erase(0, 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

}  // namespace morvik::test
