#pragma once
// Devices on the network that open TCP connections to a port and never send
// a byte, as a port scanner or a misbehaving app does: each connection comes
// from a loopback address of its device's own (127.0.0.2, 127.0.0.3 … are
// all loopback on Linux, so the host sees distinct peers), and each one the
// host closes is opened again at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace morvik::test {

class IdleCrowd {
public:
    // `per_address` connections from each of `addresses` to 127.0.0.1:`port`.
    IdleCrowd(std::uint16_t port, std::vector<std::string> addresses, int per_address);
    ~IdleCrowd();
    IdleCrowd(const IdleCrowd&) = delete;
    IdleCrowd& operator=(const IdleCrowd&) = delete;

    // Whether every connection has been established once, within `limit`.
    bool all_connected(std::chrono::milliseconds limit) const;
    // Connections the host closed so far (each was opened again).
    long closed_by_host() const { return closed_.load(); }
    // Connections established so far, reopenings included.
    long connects() const { return connects_.load(); }

private:
    void run();
    std::uint16_t port_;
    std::vector<std::string> addresses_;
    int per_address_;
    std::atomic<bool> stop_{false};
    std::atomic<long> closed_{0};
    std::atomic<long> connects_{0};
    std::atomic<int> first_round_{0};
    std::thread thread_;
};

}  // namespace morvik::test
