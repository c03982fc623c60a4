/*
 * Starts the helper processes that give a test its own X display and message bus, and stops them
 * again. Both `start` functions take the same path: make a pipe, spawn the server with the write
 * end, close the parent's copy, then read one line that tells where the server listens. The
 * session object exists before the spawn, so an early return destroys it and stops whatever is
 * already running. The display needs two more steps, a window manager and a probe that proves it
 * handles windows.
 */
#include "support/desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <X11/Xlib.h>

extern char** environ;

namespace morvik::test {

namespace {

// A line from `fd` within the time limit, or "".
std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + limit;
    // Each poll waits at most 50 ms, so the time limit is looked at even while the child writes
    // nothing. Bytes are read singly so that nothing after the newline is taken from the pipe.
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) break;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return line;
}

// The window manager has finished starting once it has published the work
// area, which it does after taking over the screen.
bool wm_running(Display* d) {
    Atom check = XInternAtom(d, "_NET_WORKAREA", False);
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 4, False, AnyPropertyType, &type, &format, &n, &after, &data);
    // The work area is four numbers for each desktop (x, y, width, height). A property that is not
    // set yet leaves `n` at 0.
    bool up = data && n >= 4;
    if (data) XFree(data);
    return up;
}

// Maps a probe window and waits until the window manager has mapped it:
// only then are new windows handled at once. The map request is repeated,
// since one sent while the manager is still starting can be lost.
bool wm_maps_windows(Display* d) {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    // Selected before the first map request, or its MapNotify could be missed.
    XSelectInput(d, w, StructureNotifyMask);
    bool mapped = false;
    // Each round sends one request and looks for the answer 50 times, 10 ms apart: about 500 ms a
    // round, 10 s in all.
    for (int round = 0; round < 20 && !mapped; ++round) {
        XMapWindow(d, w);
        XFlush(d);
        for (int i = 0; i < 50 && !mapped; ++i) {
            // XNextEvent blocks on an empty queue, so it is called only while events are pending.
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                mapped = mapped || e.type == MapNotify;
            }
            if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    XDestroyWindow(d, w);
    XSync(d, False);
    return mapped;
}

}  // namespace

pid_t spawn_child(const std::vector<std::string>& args, const std::vector<std::string>& env, int fd3, int stdout_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The duplicate does not inherit close-on-exec, so the child keeps this descriptor while the
    // pipe ends made with O_CLOEXEC close in it.
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    // These hold pointers into the strings of `args` and `envs`. `envs` is complete by now; adding
    // to it later could move the strings and leave the pointers dangling.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

void stop_child(pid_t pid) {
    // -1 marks a child that never started. Passed to kill, 0 or -1 would signal a whole group of
    // processes instead of one.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // The child gets 100 looks of 20 ms, about 2 s, to end by itself before SIGKILL. Either way it
    // is waited for, so no zombie stays.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::unique_ptr<XDisplaySession> XDisplaySession::start(std::string& why) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why = "no pipe";
        return nullptr;
    }
    auto s = std::unique_ptr<XDisplaySession>(new XDisplaySession);
    // Xvfb picks a free display number itself and writes it to descriptor 3 once it is ready.
    s->xvfb_ = spawn_child({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {}, fds[1]);
    ::close(fds[1]);
    // The parent's write end is closed by now, so an Xvfb that dies gives end of file at once
    // instead of a 10 s wait.
    std::string number = s->xvfb_ > 0 ? read_line(fds[0], std::chrono::seconds(10)) : "";
    ::close(fds[0]);
    if (number.empty()) {
        why = "Xvfb could not start";
        return nullptr;
    }
    s->display_ = ":" + number;
    s->wm_ = spawn_child({"openbox", "--sm-disable"}, {"DISPLAY=" + s->display_});
    // One connection for the whole wait: the server is slow to close clients.
    Display* d = XOpenDisplay(s->display_.c_str());
    if (!d) {
        why = "the Xvfb display could not be opened";
        return nullptr;
    }
    // Waits up to about 10 s. Running out is no failure here: the probe window below decides.
    for (int i = 0; i < 500 && !wm_running(d); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool up = wm_maps_windows(d);
    XCloseDisplay(d);
    if (!up) {
        why = "the window manager did not start";
        return nullptr;
    }
    return s;
}

XDisplaySession::~XDisplaySession() {
    // The window manager goes first, while the display it is connected to still exists.
    stop_child(wm_);
    stop_child(xvfb_);
}

std::unique_ptr<DbusSession> DbusSession::start(std::string& why) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why = "no pipe";
        return nullptr;
    }
    auto s = std::unique_ptr<DbusSession>(new DbusSession);
    // `--nofork` keeps the daemon in the spawned process, so `daemon_` is the pid to stop. The
    // address comes over its standard output, which is the pipe.
    s->daemon_ = spawn_child({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, -1, fds[1]);
    ::close(fds[1]);
    s->address_ = s->daemon_ > 0 ? read_line(fds[0], std::chrono::seconds(10)) : "";
    ::close(fds[0]);
    if (s->address_.empty()) {
        why = "dbus-daemon could not start";
        return nullptr;
    }
    return s;
}

void DbusSession::stop() {
    stop_child(daemon_);
    // Forgets the pid, so the destructor or a later `restart` does not signal a process that is
    // already reaped.
    daemon_ = -1;
}

bool DbusSession::restart(std::string& why) {
    stop_child(daemon_);
    daemon_ = -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why = "no pipe";
        return false;
    }
    // The same place to listen; the new bus has an id of its own.
    const std::string listen = "--address=" + address_.substr(0, address_.find(','));
    // Only the part before the first comma is passed on: "unix:path=/tmp/b,guid=12" becomes
    // "--address=unix:path=/tmp/b".
    daemon_ = spawn_child({"dbus-daemon", "--session", "--nofork", listen, "--print-address=1"}, {}, -1, fds[1]);
    ::close(fds[1]);
    std::string address = daemon_ > 0 ? read_line(fds[0], std::chrono::seconds(10)) : "";
    ::close(fds[0]);
    if (address.empty()) {
        why = "dbus-daemon could not start again";
        return false;
    }
    // Replaced only on success; after a failed restart the old address still names the place for
    // another try.
    address_ = std::move(address);
    return true;
}

DbusSession::~DbusSession() { stop_child(daemon_); }

}  // namespace morvik::test
