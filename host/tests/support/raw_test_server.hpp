#pragma once
// A loopback TCP server (127.0.0.1 or [::1], plain or TLS) whose every
// connection runs a test's handler on a thread of its own: the handler reads
// what the client sent and answers with exact bytes, slowly, cut short, or
// not at all. Every byte received is recorded per connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_tls.hpp"

namespace morvik::test {

class RawConn {
public:
    virtual ~RawConn() = default;
    // Bytes up to and including the first CR LF CR LF (what came before on
    // an early end).
    virtual std::string read_head() = 0;
    // The head and the body its Content-Length announces.
    virtual std::string read_request() = 0;
    // Exactly `n` more bytes, fewer on an early end.
    virtual std::string read_exact(std::size_t n) = 0;
    // False once the client is gone.
    virtual bool send(std::string_view bytes) = 0;
    virtual void pause(std::chrono::milliseconds d) = 0;
    // An orderly close (TLS: with its closing alert).
    virtual void close() = 0;
    // A reset (RST) without any orderly close.
    virtual void reset() = 0;
    // Waits until the client closes (or the server stops).
    virtual void wait_client_gone() = 0;
};

struct RawServerOptions {
    bool ipv6 = false;               // listen on [::1] instead of 127.0.0.1
    std::optional<TestCert> tls;     // serve TLS with this certificate
    bool tls12_only = false;         // offer TLS 1.2 and nothing newer
    uint16_t port = 0;               // a fixed port (inside a test's own network namespace); 0 picks a free one

    static RawServerOptions at_port(uint16_t port) {
        RawServerOptions o;
        o.port = port;
        return o;
    }
    static RawServerOptions loopback6() {
        RawServerOptions o;
        o.ipv6 = true;
        return o;
    }
    static RawServerOptions secure(TestCert cert, bool tls12_only = false) {
        RawServerOptions o;
        o.tls = std::move(cert);
        o.tls12_only = tls12_only;
        return o;
    }
};

class RawTestServer {
public:
    using Handler = std::function<void(RawConn&)>;
    explicit RawTestServer(Handler handler, RawServerOptions options = {});
    ~RawTestServer();
    RawTestServer(const RawTestServer&) = delete;
    RawTestServer& operator=(const RawTestServer&) = delete;

    uint16_t port() const;
    std::size_t connections() const;
    // Every byte each connection received so far, in the order they came.
    std::vector<std::string> received() const;
    // The first connection's bytes once at least one has come (empty if none).
    std::string first_received() const;
    // The server name (SNI) each TLS connection asked for ("" for none).
    std::vector<std::string> server_names() const;
    // Waits until `n` connections have finished their handler.
    bool wait_done(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The answer to a WebSocket upgrade request: its Sec-WebSocket-Accept value.
std::string ws_accept_for(std::string_view request_head);

}  // namespace morvik::test
