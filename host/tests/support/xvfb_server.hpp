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
#include "support/run_lock.hpp"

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

// Whether the server of `d` has the key of `sym` down now.
inline bool key_held(Display* d, KeySym sym) {
    const int kc = XKeysymToKeycode(d, sym);
    auto down = keys_down(d);
    return std::find(down.begin(), down.end(), kc) != down.end();
}

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer() {
        stop();
        if (number_lock_ >= 0) ::close(number_lock_);
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // On a number of its own the first time, on the same number after a
    // stop. False, with the reason in `why`, when it does not start.
    //
    // The number is one no other test run holds (a lock file per number,
    // kept while this lives) and lies above those an X server picks for
    // itself ("-displayfd" alone takes the lowest free one): while this one
    // is stopped, another test's server started meanwhile would otherwise
    // take the number, answer in its place and keep it from coming back.
    bool start(std::string& why) {
        if (!display_.empty()) return launch(display_, why);
        int launches = 0;
        for (int n = kFirstNumber; n < kFirstNumber + 64 && launches < 4; ++n) {
            const int lock = run_lock_take("morvik-xvfb-" + std::to_string(n) + ".lock");
            if (lock < 0) continue;  // another run's
            ++launches;
            if (launch(":" + std::to_string(n), why)) {
                display_ = ":" + std::to_string(n);
                number_lock_ = lock;
                return true;
            }
            ::close(lock);  // a server that is not a test's holds it
        }
        if (why.empty()) why = "every display number from " + std::to_string(kFirstNumber) + " is held by other runs";
        return false;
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
    static constexpr int kFirstNumber = 200;

    bool launch(const std::string& display, std::string& why) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            why = "no pipe";
            return false;
        }
        std::vector<std::string> args{"Xvfb", display};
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
            why = "Xvfb could not start on " + display;
            stop();
            return false;
        }
        return true;
    }

    std::string display_;
    pid_t pid_ = -1;
    int number_lock_ = -1;
};

}  // namespace morvik::test
