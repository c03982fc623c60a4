#pragma once
// The UDP socket the lights talk through (LIFX, Govee, discovery): bound on
// IPv4, sends to a host name or address, and receives one datagram at a time
// until a deadline, with the sender's address as text.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace morvik {

struct Datagram {
    std::string bytes;
    std::string from;  // the sender's IP address as text
    uint16_t from_port = 0;
};

class UdpSocket {
public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(UdpSocket&&) noexcept;
    UdpSocket& operator=(UdpSocket&&) noexcept;

    // A socket bound to `address`:`port` on the calling coroutine's executor.
    static boost::asio::awaitable<Result<UdpSocket>> bind(std::string address, uint16_t port);
    void allow_broadcast();
    // Loops multicast back on this host and leaves it on loopback's TTL: what
    // a test's namespace needs; harmless on a real network.
    void join_multicast(std::string_view group);
    uint16_t local_port() const;
    // Sends one datagram; a name is resolved (IPv4) first.
    boost::asio::awaitable<Status> send_to(std::string host, uint16_t port, std::string bytes);
    // The next datagram of at most `max` bytes, or none once `deadline` has
    // passed or the receive failed.
    boost::asio::awaitable<std::optional<Datagram>> receive(std::chrono::steady_clock::time_point deadline,
                                                            std::size_t max);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The IPv4 addresses of `host` as texts (an address gives itself); empty
// when it does not resolve.
boost::asio::awaitable<std::vector<std::string>> udp_resolve(std::string host);

}  // namespace morvik
