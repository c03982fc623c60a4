#pragma once
// A phone on the local network for tests: its own self-signed client
// certificate, TLS 1.3 and a WebSocket to the host's LAN listener over
// loopback, and the pairing steps a phone takes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace morvik::test {

// A phone's certificate and key (DER), and its fingerprint.
struct PhoneCert {
    std::string cert_der;
    std::string key_der;
    std::string fingerprint;
    // Writes both as DER files into `dir` ("phone.cert.der", "phone.key.der")
    // for `openssl s_client -certform DER -keyform DER`.
    std::pair<std::filesystem::path, std::filesystem::path> write_to(const std::filesystem::path& dir) const;
};
PhoneCert phone_cert_new();

class PhoneClient {
public:
    explicit PhoneClient(PhoneCert cert = phone_cert_new());
    ~PhoneClient();
    PhoneClient(const PhoneClient&) = delete;
    PhoneClient& operator=(const PhoneClient&) = delete;

    const PhoneCert& cert() const { return cert_; }
    // TLS (with the certificate unless `with_cert` is false) and the
    // WebSocket upgrade to `address`:`port`, from the loopback address
    // `from` when given (the phone's own address as the host sees it);
    // false when either fails.
    bool connect(std::uint16_t port, bool with_cert = true, const std::string& address = "127.0.0.1",
                 const std::string& from = "");
    // Holds the phone's TLS hello back for `d` after its connection opens,
    // as on a Wi-Fi link that lost the first packet and sends it again.
    void delay_hello(std::chrono::milliseconds d) { hello_delay_ = d; }
    // The host certificate's fingerprint as the phone saw it.
    std::string host_fingerprint() const;

    bool send(const Json& frame);
    // The next text frame parsed, within `limit`; none past it or after the end.
    std::optional<Json> next(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // True once the host ended the connection (waits up to `limit`).
    bool closed(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Whether the host's last frame before the end was a Close frame.
    bool got_close() const;
    // Stops taking frames off the socket, as a phone whose app is asleep,
    // until `resume_reading` (a read already under way still takes one).
    void pause_reading();
    void resume_reading();

    // The phone's half of pairing: hello, then {"t":"pair","nonce","nickname"}.
    bool pair(std::uint16_t port, const std::string& nonce, const std::string& nickname);

private:
    struct Impl;
    PhoneCert cert_;
    std::chrono::milliseconds hello_delay_{0};
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvik::test
