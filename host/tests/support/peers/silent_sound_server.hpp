#pragma once
// A sound server that takes every connection on its unix socket and never
// says a word (PULSE_SERVER=unix:<path> points the host at it): every
// listing the host asks of it waits out its own time limit.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace morvik::test {

class SilentSoundServer {
public:
    explicit SilentSoundServer(std::filesystem::path path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("the silent sound server did not start");
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard lk(mu_);
                held_.push_back(c);
            }
        });
    }
    ~SilentSoundServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int c : held_) ::close(c);
    }
    SilentSoundServer(const SilentSoundServer&) = delete;
    SilentSoundServer& operator=(const SilentSoundServer&) = delete;

    // What PULSE_SERVER names.
    std::string address() const { return "unix:" + path_.string(); }
    std::size_t connections() {
        std::lock_guard lk(mu_);
        return held_.size();
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::mutex mu_;
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace morvik::test
