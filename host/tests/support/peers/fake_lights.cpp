/*
 * Plays LIFX and Govee lights over UDP, each with one socket and one receiving thread. The receive
 * loop records a datagram and then, unless silenced, hands it to the subclass, which builds an
 * answer and sends it back to the sender. Tests change the scripted answers while that thread
 * reads them, so these sit behind a mutex or in an atomic. A subclass starts the thread in its own
 * constructor and stops it in its own destructor, because the handler is virtual and uses the
 * subclass's members.
 */
#include "support/peers/fake_lights.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "integrations/lights/lifx_packet.hpp"

namespace morvik::test {

namespace {

sockaddr_in address_of(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

}  // namespace

UdpPeer::UdpPeer(std::string address, uint16_t port, bool join_group) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The 50 ms receive timeout brings the loop back to its stop flag when no traffic comes;
    // without it, stop() could wait in join() without end.
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // With join_group set, `address` names the multicast group to join, so the socket binds the
    // wildcard address instead.
    sockaddr_in a = address_of(join_group ? "0.0.0.0" : address, port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("udp peer bind");
    if (join_group) {
        ip_mreq m{};
        inet_pton(AF_INET, address.c_str(), &m.imr_multiaddr);
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    // For port 0 the system picks the port, so the one really bound is read back here.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

// After a subclass has already stopped the thread, this stop() does nothing more, since a joined
// thread is no longer joinable. The socket is closed last because the thread reads from it.
UdpPeer::~UdpPeer() {
    stop();
    if (fd_ >= 0) ::close(fd_);
}

void UdpPeer::start() { thread_ = std::thread([this] { run(); }); }

void UdpPeer::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void UdpPeer::run() {
    std::string buf(65536, '\0');
    while (!stop_) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A timeout ends up here too and leads back to the stop check.
        if (n < 0) continue;
        std::string bytes = buf.substr(0, static_cast<size_t>(n));
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        {
            std::lock_guard lk(mu_);
            got_.push_back(bytes);
        }
        // The datagram is recorded before it is answered, so a client that has its answer can
        // count on the request being in received(). The handler runs without mu_ held.
        if (!silent_) on_datagram(bytes, ip, ntohs(from.sin_port));
    }
}

std::vector<std::string> UdpPeer::received() const {
    std::lock_guard lk(mu_);
    return got_;
}

bool UdpPeer::wait_received(std::size_t n, int limit_ms) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (received().size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look catches a datagram that came during the final sleep.
    return received().size() >= n;
}

void UdpPeer::reply(const std::string& ip, uint16_t port, const std::string& bytes) {
    sockaddr_in to = address_of(ip, port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void UdpPeer::reply_from(const std::string& from_ip, const std::string& ip, uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = address_of(from_ip, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_in to = address_of(ip, port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

// ---- LIFX ----

FakeLifx::FakeLifx(std::array<uint8_t, 6> mac, std::string address, uint16_t port)
    : UdpPeer(std::move(address), port), mac_(mac) {
    start();
}
FakeLifx::~FakeLifx() { stop(); }

void FakeLifx::set_state(uint16_t hue, uint16_t sat, uint16_t bri, uint16_t kelvin, uint16_t power) {
    std::lock_guard lk(state_mu_);
    state_ = {hue, sat, bri, kelvin, power};
}

void FakeLifx::set_label(std::string label) {
    std::lock_guard lk(state_mu_);
    label_ = std::move(label);
}

std::vector<std::string> FakeLifx::of_type(uint16_t type) const {
    std::vector<std::string> out;
    for (const std::string& d : received())
        if (auto h = lifx_read(d); h && h->type == type) out.push_back(d);
    return out;
}

std::string FakeLifx::answer(uint16_t type, uint8_t sequence, const std::string& payload) const {
    return lifx_packet(type, mac_, sequence, payload);
}

void FakeLifx::on_datagram(const std::string& bytes, const std::string& ip, uint16_t port) {
    std::optional<LifxHeader> h = lifx_read(bytes);
    if (!h) return;
    std::string payload;
    uint16_t type = 0;
    if (h->type == lifx::kGetService) {
        type = lifx::kStateService;
        // The explicit length keeps the zero bytes, at which a plain C string would end.
        payload = std::string("\x01\x7c\xdd\x00\x00", 5);
    } else if (h->type == lifx::kGet) {
        type = lifx::kState;
        std::lock_guard lk(state_mu_);
        // The payload comes to 52 bytes: four 16-bit values (8), two zeros, the power (2), the
        // label (32) and eight zeros.
        for (int i = 0; i < 4; ++i) lifx_put_u16(payload, state_[i]);
        payload.append(2, '\0');
        lifx_put_u16(payload, state_[4]);
        std::string label = label_;
        // Resizing pads a short label with zeros and cuts a long one, so the fields after it keep
        // their place.
        label.resize(32, '\0');
        payload += label;
        payload.append(8, '\0');
    } else if (h->type == lifx::kGetLabel) {
        // Only the label query goes unanswered in this mode; an answer to kGet still carries the
        // label.
        if (mode_ == Mode::no_label) return;
        type = lifx::kStateLabel;
        std::lock_guard lk(state_mu_);
        payload = label_;
        payload.resize(32, '\0');
    } else {
        return;
    }
    std::string good = answer(type, h->sequence, payload);
    switch (mode_.load()) {
    case Mode::foreign_only: reply_from("127.0.0.2", ip, port, good); return;
    case Mode::noise_first: {
        // Three near misses go out ahead of the good packet: the right bytes from another address,
        // a sequence number one too high (255 wraps to 0), and a datagram four bytes longer than
        // its packet.
        reply_from("127.0.0.2", ip, port, good);
        reply(ip, port, answer(type, static_cast<uint8_t>(h->sequence + 1), payload));
        std::string oversize = good + "xxxx";  // size field says less than was sent
        reply(ip, port, oversize);
        break;
    }
    default: break;
    }
    reply(ip, port, good);
}

// ---- Govee ----

FakeGovee::FakeGovee(std::string address, uint16_t port, bool join_group)
    : UdpPeer(std::move(address), port, join_group) {
    start();
}
FakeGovee::~FakeGovee() { stop(); }

void FakeGovee::set_status(Json data) {
    std::lock_guard lk(state_mu_);
    status_ = std::move(data);
}

std::vector<Json> FakeGovee::commands() const {
    std::vector<Json> out;
    for (const std::string& d : received())
        if (auto j = json_try_parse(d)) out.push_back(*j);
    return out;
}

void FakeGovee::on_datagram(const std::string& bytes, const std::string& ip, uint16_t port) {
    std::optional<Json> j = json_try_parse(bytes);
    if (!j || !j->is_object() || !j->contains("msg")) return;
    const Json& msg = (*j)["msg"];
    std::string cmd = msg.value("cmd", "");
    // The lock is held until the last reply is sent, so a change made by a test falls between two
    // rounds of answers and not inside one.
    std::lock_guard lk(state_mu_);
    if (cmd == "devStatus") {
        std::string good = json_dump(Json{{"msg", {{"cmd", "devStatus"}, {"data", status_}}}});
        if (foreign_first_) {
            // The right text from the wrong address goes first, then the right address with
            // "status" in place of "devStatus", and the proper answer last.
            reply_from("127.0.0.2", ip, port, good);
            reply(ip, port, json_dump(Json{{"msg", {{"cmd", "status"}, {"data", status_}}}}));
        }
        reply(ip, port, good);
    } else if (cmd == "scan") {
        std::string answer = json_dump(Json{{"msg", {{"cmd", "scan"}, {"data", scan_}}}});
        reply(ip, port, answer);
        reply(ip, port, answer);  // lights answer a scan more than once
        // With flood_ at 3, one scan brings five datagrams: the two equal answers, then flood-0 to
        // flood-2.
        for (int i = 0; i < flood_; ++i)
            reply(ip, port,
                  json_dump(Json{{"msg",
                                  {{"cmd", "scan"},
                                   {"data", {{"ip", "127.0.0.1"}, {"device", "flood-" + std::to_string(i)},
                                             {"sku", std::string(100, 'S')}}}}}}));
    }
}

}  // namespace morvik::test
