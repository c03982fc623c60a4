#pragma once
// Connections to the X display, each owned by one thread for its whole life.
// Xlib is safe across threads only when every connection is used by one
// thread at a time, and libXext keeps each extension's list of open displays
// as state of the whole process, changed outside any lock of its own when a
// connection first uses an extension and when it closes: two connections
// closing at once free the same list twice. So the host keeps a few
// long-lived connections (keys and the mouse on one, windows and screens on
// another, the clipboard on a third), each on a thread of its own that takes
// its work as jobs, and every open (with the first use of each extension the
// connection needs) and every close of any of them takes one lock in turn.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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

// How long a job may wait for the X server, counted from the moment it was
// asked for. A server that has not answered by then (a frozen desktop, a
// suspended session) is treated like one that went away: the job fails with
// "the X display isn't answering", and so does every job after it until the
// server answers again.
inline constexpr auto kXAnswerLimit = std::chrono::seconds(2);

// The calls, once an XConn has found them loaded.
const X11Calls& xlib();

// What is missing when no X display can be opened.
Error no_display_error(const std::string& name);
// "the X display isn't answering"
Error not_answering_error();

// Called first on each thread that owns an X connection: a write to a
// connection cut because the server stopped answering must fail that call
// (EPIPE), not end the process with SIGPIPE.
void x_thread_started();

// The last X protocol error on this thread's connection, 0 for none; Xlib's
// default handler would end the process, while a window that went away
// between two calls must only fail that call.
int& x_last_error();

// The X extensions a connection uses. Each is asked for as the connection
// opens, under the lock of opens and closes, so no later call is the
// extension's first use on it; what the server has is read back the same way.
struct XExtensions {
    bool xtest = false;
    bool randr = false;
    bool dpms = false;
    bool xfixes = false;
};

// One open connection. A display that goes away while it is open does not end
// the process: the connection only reads as `dead` from then on, and every
// further call on it returns at once. Xlib waits for a reply for as long as
// it takes, so every job checks first that the server answers (`answers`)
// and makes its round trips only then; a server that does not answer by the
// job's deadline marks the connection `stalled`.
class XConn {
public:
    using Clock = std::chrono::steady_clock;
    // `display` empty: $DISPLAY. The server must answer by `deadline`
    // (a write to `wake_fd` gives up sooner), Xlib's own opening of the
    // connection included; `silent` tells a server that did not answer from
    // one that is not there. The extensions of `wanted` are asked for
    // within the same deadline.
    // While it waits, each write to `wake_fd` asks `give_up` whether to stop.
    static Result<XConn> open(const std::string& display, Clock::time_point deadline, XExtensions wanted = {},
                              const std::function<bool()>& give_up = {}, int wake_fd = -1, bool* silent = nullptr);
    XConn(XConn&& o) noexcept;
    XConn& operator=(XConn&&) = delete;
    // A connection the server does not answer is cut rather than closed
    // politely: what was written on it still reaches the server once it
    // runs again. Either way the socket is cut before Xlib's close, which
    // then waits on nothing while it holds the lock of opens and closes.
    ~XConn();

    Display* get() const { return d_; }
    int fd() const { return ConnectionNumber(d_); }
    // The display's name as opened (":0").
    const std::string& name() const { return name_; }
    Window root() const { return DefaultRootWindow(d_); }
    Atom atom(const char* name) const { return xlib().XInternAtom(d_, name, False); }
    // Sends queued requests and reports whether the server refused any.
    bool sync_ok();
    // Sends what is queued and waits, until the deadline, for the server to
    // answer a round trip; false (and `stalled`) when it does not, or when
    // the connection is dead. A stalled connection waits on for the answer
    // it asked for.
    bool answers();
    // Whether a stalled connection has its answer now, without waiting.
    bool answers_again();
    // Waits, until the deadline, for the server to have read everything
    // written on the connection so far (a stalled one first gets the answer
    // it waited for, then asks once more).
    bool all_read();
    // How long the close waits for a server that answers slowly before it
    // cuts the connection (`kXAnswerLimit` unless set).
    void set_close_wait(std::chrono::milliseconds wait) { close_wait_ = wait; }
    void set_deadline(Clock::time_point t) { deadline_ = t; }
    // The server closed the connection (the display went away).
    bool dead() const { return *dead_; }
    // The server did not answer in time.
    bool stalled() const { return stalled_; }
    // Which of the extensions asked for at the open the server has.
    const XExtensions& extensions() const { return has_; }
    // The first event code of XFixes, when the server has it.
    int xfixes_event() const { return xfixes_event_; }

private:
    XConn(Display* d, std::string name, std::unique_ptr<bool> dead, XExtensions has = {}, int xfixes_event = 0);
    Display* d_;
    std::string name_;
    std::unique_ptr<bool> dead_;  // where Xlib's exit handler marks the loss
    XExtensions has_;
    int xfixes_event_ = 0;
    Clock::time_point deadline_;
    bool stalled_ = false;
    unsigned asked_ = 0;  // the round trip a stalled connection waits for
    std::chrono::milliseconds close_wait_ = kXAnswerLimit;
};

// One long-lived connection on a thread of its own. The connection is opened
// by the first job that needs it; jobs run one at a time in the order they
// came, and each caller waits for its job's answer, for `kXAnswerLimit` at
// most: a job not started by then is taken back and never run, so a key
// pressed while the server was frozen is not typed when it runs again. When
// the display goes away the connection is closed and opened again by the
// next job, or, without one, by the thread itself once the display is back,
// which runs the reconnect hook. When it stops answering, jobs fail at once
// (the `stalling` hook first writes what must still reach the server, such
// as keys let go) until the server answers again, which runs the hook too.
class XThread {
public:
    struct Hooks {
        // Run on the thread with the live connection just before it closes
        // for good (the connection's deadline is set).
        std::function<void(XConn&)> closing;
        // Run on the thread when the connection was lost, before it is freed.
        std::function<void()> lost;
        // Run on the thread with a connection the server stopped answering:
        // it may write, for the server to read once it runs again, but must
        // not wait for replies.
        std::function<void(XConn&)> stalling;
    };
    // `what` names the thread's work in log lines ("keys and the mouse");
    // each connection asks for the extensions of `uses` as it opens.
    XThread(std::string display, std::string what, Hooks hooks = {}, XExtensions uses = {});
    // Waits for the thread, for `kXAnswerLimit` and a little more at most
    // before it cuts a connection the server does not answer.
    ~XThread();
    XThread(const XThread&) = delete;
    XThread& operator=(const XThread&) = delete;

    // Runs `f(XConn&)` on the thread and waits for its answer, an expected
    // value; without a display the answer is the reason none can be opened,
    // and a server that does not answer in time fails it with
    // `not_answering_error`. `f` runs only after the server has answered a
    // round trip, unless `checked` is false: then `f` itself writes first and
    // asks `answers()` before anything that waits for a reply (letting go of
    // keys must reach a frozen server once it runs again).
    template <class F>
    std::invoke_result_t<F&, XConn&> call(F f, bool checked = true) {
        using R = std::invoke_result_t<F&, XConn&>;
        std::optional<R> out;
        bool late = run(
            [&](XConn* c, const Error* why) {
                if (c) out.emplace(f(*c));
                else out.emplace(std::unexpected(*why));
            },
            checked ? Mode::checked : Mode::unchecked, XConn::Clock::now() + kXAnswerLimit);
        if (late) return std::unexpected(not_answering_error());
        return std::move(*out);
    }

    // Runs `f(XConn*)` on the thread as the host ends, even while the
    // server does not answer, and waits for it until `until` (and a little
    // more, before the connection is cut): `f` gets the open connection,
    // stalled or not, with its deadline at `until`, or nullptr without one.
    // It neither opens a connection nor waits for a job queued before it
    // past `until`.
    template <class F>
    void call_at_end(F f, XConn::Clock::time_point until) {
        (void)run([&](XConn* c, const Error*) { f(c); }, Mode::at_end, until);
    }

    // Whether the server stopped answering and has not answered since: every
    // job fails at once meanwhile.
    bool not_answering();

    // The one function run on the thread each time the connection is made
    // again after the display went away. It must not wait for this thread.
    void on_reconnect(std::function<void()> hook);

private:
    using Job = std::function<void(XConn*, const Error*)>;
    // A job that runs once the server answered a round trip; one that writes
    // first; one run as the host ends, even on a stalled connection.
    enum class Mode : uint8_t { checked, unchecked, at_end };
    struct Pending;
    // True when the job was cut off by its deadline while it ran.
    bool run(Job job, Mode mode, XConn::Clock::time_point deadline);
    void loop();
    void run_pending(Pending& p);
    void run_now(Job& job, XConn::Clock::time_point deadline, Mode mode);
    void run_at_end(Job& job, XConn::Clock::time_point deadline);
    XConn* live(Error& why, XConn::Clock::time_point deadline);
    void take_events();
    bool connect(Error& why, XConn::Clock::time_point deadline);
    void lose();
    // Without a connection: the thread tries again `kFirstRetry` from now.
    void retry_soon();
    void hold_stalled();
    void answering_again();
    bool become_silent();
    void forget_conn();
    void cut_locked();
    void wake();

    const std::string display_, what_;
    const Hooks hooks_;
    const XExtensions uses_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::deque<Pending*> jobs_;
    bool stopping_ = false, ended_ = false;
    // The server stopped answering: jobs fail at once until it answers.
    bool silent_ = false;
    // The live connection's socket, for a caller to cut when the thread is
    // held in a call the server never answers; -1 without one.
    int live_fd_ = -1;
    bool cut_ = false;
    std::function<void()> reconnected_;
    int wake_fd_ = -1;
    // The thread's own.
    std::string shown_;  // the display's name in log lines
    std::optional<XConn> conn_;
    bool lost_ = false;
    std::chrono::steady_clock::time_point retry_at_;
    std::chrono::milliseconds retry_gap_{0};
    std::thread thread_;  // last: started once everything above is made
};

}  // namespace morvik
