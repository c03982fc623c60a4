#pragma once
// What the secure clients (WebSocket and web requests) share below their
// public headers: the TLS context and the per-connection checks. Included by
// transport units only.
#include <string>
#include <string_view>

#include <boost/asio/ssl.hpp>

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

}  // namespace net
}  // namespace morvik
