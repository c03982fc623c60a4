#pragma once
// What the secure clients (WebSocket and web requests) share below their
// public headers: the TLS context and the per-connection checks. Included by
// transport units only.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/error.hpp"
#include "net/attempt.hpp"
#include "net/tcp_open.hpp"
#include "net/wsclient.hpp"

namespace morvik {

struct TlsClientConfig {
    explicit TlsClientConfig(boost::asio::ssl::context c) : ctx(std::move(c)) {}
    // Read-only once built: OpenSSL makes connections from one context on any thread.
    mutable boost::asio::ssl::context ctx;
};

namespace net {

// A valid DNS name or an IP address: what a TLS server name may be.
bool tls_site_name_ok(std::string_view host);

// Sends the server name (SNI, names only) and checks the certificate against
// the host name or IP address. False when OpenSSL refuses the setting.
bool tls_prepare(SSL* ssl, const std::string& host);

// The TLS layer's description of a failed handshake: the certificate check's
// own reason when the check failed, else the error's text.
std::string tls_failure_text(SSL* ssl, const boost::system::error_code& ec);

// How a web client words what failed on the secure side, each given the host.
struct TlsOpenTexts {
    std::string (*name_refused)(std::string_view host);  // OpenSSL refused the server name
    std::string (*handshake_failed)(std::string_view host, std::string_view why);
};

// Opens a TCP connection to host:port, wrapped in TLS when `secure`, the
// abort closing whichever is open, and runs `exchange` on the stream (the
// socket or the TLS stream): its result, or the failure before it.
// `addresses`: the host's numeric addresses, looked up before by the caller
// and tried in turn in place of a lookup here (TLS still checks `host`).
template <class R, class Exchange>
boost::asio::awaitable<R> tls_open_then(std::string host, std::string port, bool secure, TlsConfigSource tls,
                                        std::shared_ptr<AttemptAbort> abort, TlsOpenTexts texts, Exchange exchange,
                                        std::vector<std::string> addresses = {}) {
    namespace ssl = boost::asio::ssl;
    CloserScope closer(std::move(abort));
    if (addresses.empty()) addresses.push_back(host);
    std::expected<tcp::socket, std::string> opened = std::unexpected(std::string());
    for (const std::string& address : addresses) {
        auto tcp_open_op = tcp_open(address, port, closer);
        opened = co_await std::move(tcp_open_op);
        if (opened) break;
    }
    if (!opened) co_return fail(fmt::format("could not reach {}: {}", host, opened.error()));
    tcp::socket sock = std::move(*opened);
    if (!secure) {
        closer.set([&sock] {
            boost::system::error_code ec;
            sock.close(ec);
        });
        auto plain_op = exchange(sock);
        R plain = co_await std::move(plain_op);
        co_return plain;
    }
    if (!tls_site_name_ok(host)) co_return fail(fmt::format("{} is not a site name", host));
    auto cfg = tls_config_from(tls);
    if (!cfg) co_return fail(cfg.error());
    TlsConfig keep = *cfg;
    ssl::stream<tcp::socket> stream(std::move(sock), keep->ctx);
    closer.set([&stream] {
        boost::system::error_code ec;
        stream.lowest_layer().close(ec);
    });
    if (!tls_prepare(stream.native_handle(), host)) co_return fail(texts.name_refused(host));
    auto handshake_op =
        stream.async_handshake(ssl::stream_base::client, boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [hec] = co_await std::move(handshake_op);
    if (hec) co_return fail(texts.handshake_failed(host, tls_failure_text(stream.native_handle(), hec)));
    auto secure_op = exchange(stream);
    R secured = co_await std::move(secure_op);
    co_return secured;
}

}  // namespace net
}  // namespace morvik
