#pragma once
// An Xvfb alone (no window manager) that a test stops and starts again under
// the same display number: a display that goes away and comes back. Its
// keyboard state is read through a connection of the test's own, opened for
// each look, so the test never holds a connection to a server it stops.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "support/desktop_session.hpp"

namespace morvik::test {

// The keycodes the server of `d` has down now.
inline std::vector<int> keys_down(Display* d) {
    char map[32];
    XQueryKeymap(d, map);
    std::vector<int> out;
    for (int i = 0; i < 256; ++i)
        if ((map[i / 8] >> (i % 8)) & 1) out.push_back(i);
    return out;
}

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer() { stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // On a free number the first time, on the same number after a stop.
    // False, with the reason in `why`, when it does not start.
    bool start(std::string& why) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            why = "no pipe";
            return false;
        }
        std::vector<std::string> args{"Xvfb"};
        if (!display_.empty()) args.push_back(display_);
        for (const char* a : {"-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}) args.push_back(a);
        pid_ = spawn_child(args, {}, fds[1]);
        ::close(fds[1]);
        std::string number;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char c;
            if (::read(fds[0], &c, 1) <= 0 || c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (number.empty()) {
            why = "Xvfb could not start";
            stop();
            return false;
        }
        display_ = ":" + number;
        return true;
    }
    void stop() {
        thaw();  // a stopped server would not take the signal to end
        stop_child(pid_);
        pid_ = -1;
    }
    // Stops the server where it is and lets it go on: a frozen desktop, which
    // keeps every connection open and answers none of them meanwhile.
    void freeze() {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    void thaw() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    const std::string& display() const { return display_; }

    // The keycodes down now; none when the server is not there.
    std::vector<int> keys_down() const {
        Display* d = XOpenDisplay(display_.c_str());
        if (!d) return {};
        std::vector<int> out = test::keys_down(d);
        XCloseDisplay(d);
        return out;
    }
    bool key_down(KeySym sym) const {
        Display* d = XOpenDisplay(display_.c_str());
        if (!d) return false;
        int kc = XKeysymToKeycode(d, sym);
        XCloseDisplay(d);
        auto down = keys_down();
        return kc && std::find(down.begin(), down.end(), kc) != down.end();
    }

private:
    std::string display_;
    pid_t pid_ = -1;
};

}  // namespace morvik::test
