// fmt and the log come before Xlib, whose macros (Status, Bool, None) would
// shadow names of theirs.
#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/x11_connection.hpp"
#include "platform/x11_library.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace morvik {

namespace {

// After the display went away, the thread tries it again this soon, then
// twice as long each time up to the longest gap.
constexpr auto kFirstRetry = std::chrono::milliseconds(250);
constexpr auto kLongestRetry = std::chrono::seconds(4);

int record_x_error(Display*, XErrorEvent* e) {
    x_last_error() = e->error_code ? e->error_code : -1;
    return 0;
}

// Xlib's default handler of a lost connection prints a line and its exit
// handler ends the process; here the connection's owner notices the loss.
int quiet_io_error(Display*) { return 0; }
void mark_dead(Display*, void* flag) { *static_cast<bool*>(flag) = true; }

void x_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        xlib().XInitThreads();
        xlib().XSetErrorHandler(&record_x_error);
        xlib().XSetIOErrorHandler(&quiet_io_error);
    });
}

}  // namespace

const X11Calls& xlib() { return *x11_calls(); }

int& x_last_error() {
    thread_local int last = 0;
    return last;
}

Error no_display_error(const std::string& name) {
    if (name.empty()) {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (wayland && *wayland) return Error("this Wayland session has no X display (DISPLAY is not set)");
        return Error("there is no X display (DISPLAY is not set)");
    }
    return Error(fmt::format("the X display {} could not be opened", name));
}

// ---- XConn ----

Result<XConn> XConn::open(const std::string& display) {
    std::string name = display;
    if (name.empty()) {
        const char* env = std::getenv("DISPLAY");
        if (env) name = env;
    }
    if (name.empty()) return fail(no_display_error(""));
    // Without Xlib no display can be opened.
    if (!x11_calls()) return fail(no_display_error(name));
    x_once();
    Display* d = xlib().XOpenDisplay(name.c_str());
    if (!d) return fail(no_display_error(name));
    auto dead = std::make_unique<bool>(false);
    xlib().XSetIOErrorExitHandler(d, &mark_dead, dead.get());
    return XConn(d, std::move(name), std::move(dead));
}

XConn::XConn(Display* d, std::string name, std::unique_ptr<bool> dead)
    : d_(d), name_(std::move(name)), dead_(std::move(dead)) {}

XConn::XConn(XConn&& o) noexcept
    : d_(std::exchange(o.d_, nullptr)), name_(std::move(o.name_)), dead_(std::move(o.dead_)), xtest_(o.xtest_) {}

XConn::~XConn() {
    // A dead connection is only freed: nothing goes out on it.
    if (d_) xlib().XCloseDisplay(d_);
}

bool XConn::sync_ok() {
    x_last_error() = 0;
    xlib().XSync(d_, False);
    return x_last_error() == 0 && !dead();
}

bool XConn::has_xtest() {
    if (!xtest_) {
        int ev, er, maj, min;
        xtest_ = xlib().XTestQueryExtension(d_, &ev, &er, &maj, &min) != 0;
    }
    return *xtest_;
}

// ---- XThread ----

XThread::XThread(std::string display, std::string what, Hooks hooks)
    : display_(std::move(display)), what_(std::move(what)), hooks_(std::move(hooks)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
    ::pthread_setname_np(thread_.native_handle(), "morvik-x11");
}

XThread::~XThread() {
    {
        std::lock_guard hold(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void XThread::on_reconnect(std::function<void()> hook) {
    std::lock_guard hold(mutex_);
    reconnected_ = std::move(hook);
}

void XThread::run(Job job) {
    if (std::this_thread::get_id() == thread_.get_id()) {
        run_now(job);  // a job of this thread's own (a hook's)
        return;
    }
    std::promise<void> done;
    auto answered = done.get_future();
    {
        std::lock_guard hold(mutex_);
        if (stopping_) {
            Error why("the X connection's thread has stopped");
            job(nullptr, &why);
            return;
        }
        jobs_.emplace_back(std::move(job), &done);
    }
    wake();
    answered.get();  // rethrows what the job threw
}

void XThread::wake() {
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void XThread::loop() {
    while (true) {
        std::deque<std::pair<Job, std::promise<void>*>> jobs;
        {
            std::lock_guard hold(mutex_);
            jobs.swap(jobs_);
            if (jobs.empty() && stopping_) break;
        }
        for (auto& [job, done] : jobs) {
            try {
                run_now(job);
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        }
        if (!jobs.empty()) continue;
        // Idle: read what the server sends (it tells of keyboard map changes
        // and of its own end), or wait to try a lost display again.
        // Without a wake-up descriptor the thread looks for jobs now and then.
        int timeout = wake_fd_ < 0 ? 20 : -1;
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
        if (conn_) {
            fds[1].fd = ConnectionNumber(conn_->get());
        } else if (lost_) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(retry_at_ - std::chrono::steady_clock::now());
            timeout = int(std::clamp<int64_t>(left.count(), 0, timeout < 0 ? INT32_MAX : timeout));
        }
        ::poll(fds, 2, timeout);
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
        if (conn_ && fds[1].revents) take_events();
        if (!conn_ && lost_ && std::chrono::steady_clock::now() >= retry_at_) {
            Error why;
            connect(why);
        }
    }
    if (conn_ && !conn_->dead() && hooks_.closing) hooks_.closing(*conn_);
    conn_.reset();
}

void XThread::run_now(Job& job) {
    Error why;
    XConn* c = live(why);
    job(c, c ? nullptr : &why);
    if (conn_ && conn_->dead()) lose();
}

XConn* XThread::live(Error& why) {
    if (conn_) take_events();
    if (!conn_) connect(why);
    return conn_ ? &*conn_ : nullptr;
}

// Takes in whatever the server sent; a keyboard map that changed brings
// Xlib's key table up to date. A closed socket reads as readable, and the
// round trip then finds the connection lost.
void XThread::take_events() {
    Display* d = conn_->get();
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) xlib().XSync(d, False);
    while (!conn_->dead() && xlib().XPending(d) > 0) {
        XEvent e;
        xlib().XNextEvent(d, &e);
        if (e.type == MappingNotify) xlib().XRefreshKeyboardMapping(&e.xmapping);
    }
    if (conn_->dead()) lose();
}

bool XThread::connect(Error& why) {
    auto c = XConn::open(display_);
    if (!c) {
        why = c.error();
        if (lost_) {
            retry_gap_ = std::min<std::chrono::milliseconds>(retry_gap_ * 2, kLongestRetry);
            retry_at_ = std::chrono::steady_clock::now() + retry_gap_;
        }
        return false;
    }
    conn_.emplace(std::move(*c));
    if (lost_) {
        lost_ = false;
        log_line("pc", fmt::format("the X display {} is back for {}", conn_->name(), what_));
        std::function<void()> hook;
        {
            std::lock_guard hold(mutex_);
            hook = reconnected_;
        }
        if (hook) hook();
    }
    return true;
}

void XThread::lose() {
    if (hooks_.lost) hooks_.lost();
    std::string name = conn_->name();
    conn_.reset();
    if (!lost_) log_line("pc", fmt::format("the X display {} went away; {} will use it again once it is back", name, what_));
    lost_ = true;
    retry_gap_ = kFirstRetry;
    retry_at_ = std::chrono::steady_clock::now() + retry_gap_;
}

}  // namespace morvik
