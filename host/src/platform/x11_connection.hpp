#pragma once
// Connections to the X display, each owned by one thread for its whole life.
// Xlib is safe across threads only when every connection is used by one
// thread at a time, and libXext keeps each extension's list of open displays
// as state of the whole process: connections opened and closed on several
// threads at once corrupt it. So the host keeps a few long-lived connections
// (keys and the mouse on one, windows and screens on another, the clipboard
// on a third), each on a thread of its own that takes its work as jobs.
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "platform/x11_library.hpp"

namespace morvik {

// The calls, once an XConn has found them loaded.
const X11Calls& xlib();

// What is missing when no X display can be opened.
Error no_display_error(const std::string& name);

// The last X protocol error on this thread's connection, 0 for none; Xlib's
// default handler would end the process, while a window that went away
// between two calls must only fail that call.
int& x_last_error();

// One open connection. A display that goes away while it is open does not end
// the process: the connection only reads as `dead` from then on, and every
// further call on it returns at once.
class XConn {
public:
    // `display` empty: $DISPLAY.
    static Result<XConn> open(const std::string& display);
    XConn(XConn&& o) noexcept;
    XConn& operator=(XConn&&) = delete;
    ~XConn();

    Display* get() const { return d_; }
    // The display's name as opened (":0").
    const std::string& name() const { return name_; }
    Window root() const { return DefaultRootWindow(d_); }
    Atom atom(const char* name) const { return xlib().XInternAtom(d_, name, False); }
    // Sends queued requests and reports whether the server refused any.
    bool sync_ok();
    // The server closed the connection (the display went away).
    bool dead() const { return *dead_; }
    // Whether the server has XTest, asked once.
    bool has_xtest();

private:
    XConn(Display* d, std::string name, std::unique_ptr<bool> dead);
    Display* d_;
    std::string name_;
    std::unique_ptr<bool> dead_;  // where Xlib's exit handler marks the loss
    std::optional<bool> xtest_;
};

// One long-lived connection on a thread of its own. The connection is opened
// by the first job that needs it; jobs run one at a time in the order they
// came, and each caller waits for its job's answer. When the display goes
// away the connection is closed (the server lets go of every key a closed
// connection held down) and opened again by the next job, or, without one,
// by the thread itself once the display is back, which runs the reconnect
// hook.
class XThread {
public:
    struct Hooks {
        // Run on the thread with the live connection just before it closes
        // for good.
        std::function<void(XConn&)> closing;
        // Run on the thread when the connection was lost, before it is freed.
        std::function<void()> lost;
    };
    // `what` names the thread's work in log lines ("keys and the mouse").
    XThread(std::string display, std::string what, Hooks hooks = {});
    ~XThread();
    XThread(const XThread&) = delete;
    XThread& operator=(const XThread&) = delete;

    // Runs `f(XConn&)` on the thread and waits for its answer, an expected
    // value; without a display the answer is the reason none can be opened.
    template <class F>
    std::invoke_result_t<F&, XConn&> call(F f) {
        using R = std::invoke_result_t<F&, XConn&>;
        std::optional<R> out;
        run([&](XConn* c, const Error* why) {
            if (c) out.emplace(f(*c));
            else out.emplace(std::unexpected(*why));
        });
        return std::move(*out);
    }

    // The one function run on the thread each time the connection is made
    // again after the display went away. It must not wait for this thread.
    void on_reconnect(std::function<void()> hook);

private:
    using Job = std::function<void(XConn*, const Error*)>;
    void run(Job job);
    void loop();
    void run_now(Job& job);
    XConn* live(Error& why);
    void take_events();
    bool connect(Error& why);
    void lose();
    void wake();

    const std::string display_, what_;
    const Hooks hooks_;
    std::mutex mutex_;
    std::deque<std::pair<Job, std::promise<void>*>> jobs_;
    bool stopping_ = false;
    std::function<void()> reconnected_;
    int wake_fd_ = -1;
    // The thread's own.
    std::optional<XConn> conn_;
    bool lost_ = false;
    std::chrono::steady_clock::time_point retry_at_;
    std::chrono::milliseconds retry_gap_{0};
    std::thread thread_;  // last: started once everything above is made
};

}  // namespace morvik
