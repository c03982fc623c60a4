#pragma once
// Fake lights that speak UDP, each on a thread of its own: a LIFX light
// (GetService, Get/State, GetLabel/StateLabel; SetPower and SetColor are
// recorded) and a Govee light (devStatus and scan as JSON texts; commands
// recorded). Each binds the address and port given (port 0: one of its
// own), can be silent, and records every datagram it gets.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace morvik::test {

// A UDP socket on a thread that hands each datagram to a handler.
class UdpPeer {
public:
    UdpPeer(std::string address, uint16_t port, bool join_group = false);
    virtual ~UdpPeer();
    uint16_t port() const { return port_; }
    // Every datagram received, as bytes.
    std::vector<std::string> received() const;
    bool wait_received(std::size_t n, int limit_ms = 5000) const;
    void silent(bool s) { silent_ = s; }

protected:
    // Sends `bytes` to `ip`:`port` from this peer's socket.
    void reply(const std::string& ip, uint16_t port, const std::string& bytes);
    // Sends from a second socket bound to `from_ip` (another loopback address).
    static void reply_from(const std::string& from_ip, const std::string& ip, uint16_t port, const std::string& bytes);
    virtual void on_datagram(const std::string& bytes, const std::string& ip, uint16_t port) = 0;
    void start();
    void stop();

private:
    void run();
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    mutable std::mutex mu_;
    std::vector<std::string> got_;
    std::thread thread_;
};

class FakeLifx : public UdpPeer {
public:
    enum class Mode { answer, noise_first, foreign_only, no_label };
    explicit FakeLifx(std::array<uint8_t, 6> mac = {0xd0, 0x73, 0xd5, 0x01, 0x02, 0x03}, std::string address = "127.0.0.1",
                      uint16_t port = 0);
    ~FakeLifx() override;
    void set_mode(Mode m) { mode_ = m; }
    void set_state(uint16_t hue, uint16_t sat, uint16_t bri, uint16_t kelvin, uint16_t power);
    void set_label(std::string label);
    // Datagrams of one message type, as received.
    std::vector<std::string> of_type(uint16_t type) const;

private:
    void on_datagram(const std::string& bytes, const std::string& ip, uint16_t port) override;
    std::string answer(uint16_t type, uint8_t sequence, const std::string& payload) const;
    std::array<uint8_t, 6> mac_;
    std::atomic<Mode> mode_{Mode::answer};
    mutable std::mutex state_mu_;
    std::array<uint16_t, 5> state_{21845, 65535, 40000, 3500, 65535};
    std::string label_ = "Desk Lamp";
};

class FakeGovee : public UdpPeer {
public:
    FakeGovee(std::string address = "127.0.0.1", uint16_t port = 0, bool join_group = false);
    ~FakeGovee() override;
    void set_status(Json data);
    // Sends an answer with this "cmd" from another loopback address first.
    void set_foreign_first(bool f) { foreign_first_ = f; }
    void set_scan(Json data) {
        std::lock_guard lk(state_mu_);
        scan_ = std::move(data);
    }
    // Answers each scan `n` more times, each as a light of its own
    // ("flood-0", …) with a 100-character model, as a hostile device would.
    void set_scan_flood(int n) { flood_ = n; }
    std::vector<Json> commands() const;

private:
    void on_datagram(const std::string& bytes, const std::string& ip, uint16_t port) override;
    mutable std::mutex state_mu_;
    std::atomic<int> flood_{0};
    Json status_ = Json{{"onOff", 1}, {"brightness", 40}};
    Json scan_ = Json{{"ip", "127.0.0.1"}, {"device", "AA:BB:CC"}, {"sku", "H6159"}};
    std::atomic<bool> foreign_first_{false};
};

}  // namespace morvik::test
