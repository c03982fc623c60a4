/*
 * Keeps a crowd of silent TCP connections open to a loopback port, all driven by one thread
 * through epoll. run() gives every source address `per_address_` slots, connects them without
 * blocking, and reopens a slot when its connection fails or ends. The counters tell the test how
 * that goes; the destructor sets `stop_` and joins.
 */
#include "support/idle_crowd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/eventually.hpp"

namespace morvik::test {

namespace {

// An `fd` of -1 marks a slot to be opened at the end of a turn. `ever_connected` keeps reopened
// slots from counting twice in `first_round_`.
struct Slot {
    int fd = -1;
    bool connecting = false;
    bool ever_connected = false;
    in_addr from{};
};

}  // namespace

IdleCrowd::IdleCrowd(std::uint16_t port, std::vector<std::string> addresses, int per_address)
    : port_(port), addresses_(std::move(addresses)), per_address_(per_address) {
    thread_ = std::thread([this] { run(); });
}

IdleCrowd::~IdleCrowd() {
    stop_ = true;
    thread_.join();
}

bool IdleCrowd::all_connected(std::chrono::milliseconds limit) const {
    // Two addresses with 50 slots each give 100. The count never falls, so true means every slot
    // has connected once, not that all are open now.
    const int all = static_cast<int>(addresses_.size()) * per_address_;
    return eventually([&] { return first_round_.load() >= all; }, limit);
}

void IdleCrowd::run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Slot> slots;
    for (const auto& a : addresses_)
        for (int i = 0; i < per_address_; ++i) {
            Slot s;
            ::inet_pton(AF_INET, a.c_str(), &s.from);
            slots.push_back(s);
        }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    auto close_slot = [&](Slot& s) {
        if (s.fd < 0) return;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
        ::close(s.fd);
        s.fd = -1;
    };
    // Opens the slot's connection; a slot that cannot open now (no port
    // free yet, say) is tried again at the next turn.
    auto open_slot = [&](std::size_t i) {
        Slot& s = slots[i];
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) return;
        // With this option bind fixes the source address and leaves the port to be picked at
        // connect, so a big crowd does not use up ports at bind.
        int one = 1;
        ::setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr = s.from;
        if (::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            close_slot(s);
            return;
        }
        s.connecting = true;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
    };

    for (std::size_t i = 0; i < slots.size(); ++i) open_slot(i);
    std::vector<epoll_event> events(256);
    while (!stop_) {
        // The 20 ms limit bounds how long a quiet crowd takes to notice `stop_` or to retry closed
        // slots.
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[k].data.u64;
            Slot& s = slots[i];
            if (s.fd < 0) continue;
            const std::uint32_t what = events[k].events;
            if (s.connecting) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0 || (what & (EPOLLERR | EPOLLHUP))) {
                    close_slot(s);  // refused: opened again below
                    continue;
                }
                if (!(what & EPOLLOUT)) continue;
                s.connecting = false;
                ++connects_;
                if (!s.ever_connected) {
                    s.ever_connected = true;
                    ++first_round_;
                }
                // EPOLLOUT is dropped now: an idle socket is nearly always writable, and epoll
                // would wake at every turn.
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.u64 = i;
                ::epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
                if (!(what & (EPOLLIN | EPOLLRDHUP))) continue;
            }
            // The host sends nothing before TLS: anything readable is its end.
            char c;
            const ssize_t got = ::recv(s.fd, &c, 1, MSG_DONTWAIT);
            // A byte read is thrown away and the connection kept; 0 (the peer closed) or an error
            // other than EAGAIN ends it.
            if (got > 0 || (got < 0 && errno == EAGAIN)) continue;
            close_slot(s);
            ++closed_;
        }
        // Done after the whole batch, so events already fetched are not matched to a freshly
        // opened socket.
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (slots[i].fd < 0) open_slot(i);
    }
    for (auto& s : slots) close_slot(s);
    ::close(ep);
}

}  // namespace morvik::test
