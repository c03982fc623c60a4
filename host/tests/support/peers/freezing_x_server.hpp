#pragma once
// An X server that freezes while a client opens its connection: it answers
// the first connection's greeting (turning it away, which still shows a
// server that runs), then takes every later connection and never says a
// word. A client that first looks whether the server answers, then opens
// its real connection, meets a server that froze in between; with
// `every_look`, every other connection is answered, so each new look finds
// it running and each open after it freezes again. With a plan, the
// connection n is answered after plan[n] milliseconds when that is 0 or
// more, and never past the plan's end. It listens on the
// abstract socket of a display number of its own (":N"), where Xlib looks
// first, and with `Tcp` on 127.0.0.1 at that display's port too.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace morvik::test {

class FreezingXServer {
public:
    struct Tcp {};
    explicit FreezingXServer(bool every_look = false) : FreezingXServer(every_look, {}, false) {}
    explicit FreezingXServer(std::vector<int> plan) : FreezingXServer(false, std::move(plan), false) {}
    explicit FreezingXServer(Tcp) : FreezingXServer(false, {}, true) {}

private:
    FreezingXServer(bool every_look, std::vector<int> plan, bool tcp)
        : every_look_(every_look), plan_(std::move(plan)) {
        for (int n = 700; n < 800 && fd_ < 0; ++n) {
            int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path + 1, path.data(), path.size());
            auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            int t = tcp ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_port = htons(static_cast<uint16_t>(6000 + n));
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool tcp_ok = !tcp || (t >= 0 && ::bind(t, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
                                         ::listen(t, 64) == 0);
            if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(s, 64) == 0 && tcp_ok) {
                fd_ = s;
                tcp_fd_ = t;
                display_ = ":" + std::to_string(n);
            } else {
                if (s >= 0) ::close(s);
                if (t >= 0) ::close(t);
            }
        }
        if (fd_ < 0) throw std::runtime_error("no free display number for the freezing X server");
        thread_ = std::thread([this] { serve(); });
    }

public:
    ~FreezingXServer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (tcp_fd_ >= 0) ::shutdown(tcp_fd_, SHUT_RDWR);
        thread_.join();
        release();
        for (auto& t : answering_) t.join();
        ::close(fd_);
        if (tcp_fd_ >= 0) ::close(tcp_fd_);
        for (int c : held_) ::close(c);
    }
    FreezingXServer(const FreezingXServer&) = delete;
    FreezingXServer& operator=(const FreezingXServer&) = delete;

    // What DISPLAY names.
    const std::string& display() const { return display_; }
    // Connections taken so far, the answered ones included.
    int connections() const { return taken_.load(); }
    // Closes every connection it holds, as a server that ended would: a
    // client still waiting for it is let go.
    void release() {
        std::lock_guard hold(mutex_);
        for (int c : held_) ::shutdown(c, SHUT_RDWR);
    }

private:
    void serve() {
        while (true) {
            pollfd ready[2] = {{fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
            if (::poll(ready, tcp_fd_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return;
            if ((ready[0].revents & (POLLHUP | POLLERR)) || (ready[1].revents & (POLLHUP | POLLERR))) return;
            const int from = ready[0].revents ? fd_ : ready[1].revents ? tcp_fd_ : -1;
            if (from < 0) continue;
            int c = ::accept4(from, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            const int n = taken_.fetch_add(1);
            if (!plan_.empty()) {
                std::lock_guard hold(mutex_);
                held_.push_back(c);
                if (size_t(n) < plan_.size() && plan_[size_t(n)] >= 0)
                    answering_.emplace_back([c, after = plan_[size_t(n)]] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(after));
                        refuse(c);
                    });
                continue;
            }
            if (n == 0 || (every_look_ && n % 2 == 0)) refuse(c);
            std::lock_guard hold(mutex_);
            held_.push_back(c);
        }
    }

    // The greeting's 12 bytes, then a refusal: failed, a reason of 4 bytes,
    // protocol 11.0, one more 4-byte unit.
    static void refuse(int c) {
        char hello[12];
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 5000) == 1) (void)!::recv(c, hello, sizeof hello, MSG_WAITALL);
        const unsigned char no[12] = {0, 4, 11, 0, 0, 0, 1, 0, 'n', 'o', 'p', 'e'};
        (void)!::send(c, no, sizeof no, MSG_NOSIGNAL);
    }

    const bool every_look_;
    const std::vector<int> plan_;
    std::vector<std::thread> answering_;
    int fd_ = -1;
    int tcp_fd_ = -1;
    std::string display_;
    std::atomic<int> taken_{0};
    std::mutex mutex_;
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace morvik::test
