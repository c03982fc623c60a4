// fmt and the log come before Xlib, whose macros (Status, Bool, None) would
// shadow names of theirs.
#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/x11_connection.hpp"
#include "platform/x11_library.hpp"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morvik {

namespace {

using Clock = XConn::Clock;

// After the display went away, the thread tries it again this soon, then
// twice as long each time up to the longest gap. A display that stopped
// answering is asked again this soon after each try, which itself waits
// `kXAnswerLimit` for an answer.
constexpr auto kFirstRetry = std::chrono::milliseconds(250);
constexpr auto kLongestRetry = std::chrono::seconds(4);
// A caller whose job is still running this long past its deadline cuts the
// connection, which ends whatever call holds the thread.
constexpr auto kCutGrace = std::chrono::seconds(1);
// How long a thread with nothing left to deliver waits, as it ends, for its
// connection's polite close.
constexpr auto kQuietCloseWait = std::chrono::milliseconds(250);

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

int ms_until(Clock::time_point t) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return int(std::clamp<int64_t>(left, 0, INT32_MAX));
}

// Waits until `fd` is ready for `events` or the deadline passes; a write to
// `wake_fd` asks `give_up` whether to stop waiting.
bool wait_ready(int fd, short events, Clock::time_point deadline, const std::function<bool()>& give_up, int wake_fd) {
    while (true) {
        int left = ms_until(deadline);
        if (left == 0) return false;
        pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, left);
        if (n > 0 && fds[0].revents) return true;
        if (n > 0 && fds[1].revents) {
            uint64_t count;
            (void)!::read(wake_fd, &count, sizeof count);
            if (give_up && give_up()) return false;
        }
    }
}

// What a look at the server found: it answers; it took the connection and
// said nothing by the deadline; it closed the connection without a word (no
// X server listens there); or nothing could be told (a name of a kind this
// does not read, or nothing took the connection), which Xlib's open then
// finds out at once itself.
enum class Probe : uint8_t { answers, silent, absent, unknown };

// The look's own sockets, which a watch of another thread's open must never
// take for Xlib's (a look cut short would find no server where one runs).
std::mutex looks_mutex;
std::set<unsigned long> look_inodes;

unsigned long inode_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

bool is_look(unsigned long inode) {
    std::lock_guard hold(looks_mutex);
    return look_inodes.contains(inode);
}

// A socket of a look, known as one for as long as it is open.
struct LookSocket {
    int fd;
    unsigned long inode = 0;
    explicit LookSocket(int f) : fd(f) {
        if (fd < 0) return;
        inode = inode_of(fd);
        std::lock_guard hold(looks_mutex);
        look_inodes.insert(inode);
    }
    LookSocket(const LookSocket&) = delete;
    LookSocket& operator=(const LookSocket&) = delete;
    void swap(LookSocket& o) {
        std::swap(fd, o.fd);
        std::swap(inode, o.inode);
    }
    ~LookSocket() {
        if (fd < 0) return;
        {
            std::lock_guard hold(looks_mutex);
            look_inodes.erase(inode);
        }
        ::close(fd);
    }
};

// The address at which a look found the server answering.
struct ServerAddress {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// Opens a connection of its own to one address of the server and sends the
// opening of the X protocol: any answer at all (accepted or refused) shows
// a server that runs. Xlib's open would wait for that answer for ever.
// A server that answers gets the connection in `kept`, to close once
// Xlib's is open: a server left without clients starts afresh, and would
// turn Xlib away meanwhile.
Probe probe_one(const sockaddr* a, socklen_t len, Clock::time_point deadline, const std::function<bool()>& give_up,
                int wake_fd, LookSocket& kept, ServerAddress& reached) {
    LookSocket s{::socket(a->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return Probe::unknown;
    if (a->sa_family == AF_INET || a->sa_family == AF_INET6) {
        const int on = 1;
        (void)::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (::connect(s.fd, a, len) != 0) {
        // A local socket whose queue of new clients is full: no one is taken.
        if (errno == EAGAIN) return Probe::silent;
        if (errno != EINPROGRESS) return Probe::unknown;
        if (!wait_ready(s.fd, POLLOUT, deadline, give_up, wake_fd)) return Probe::silent;
        int err = 0;
        socklen_t n = sizeof err;
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0 || err != 0) return Probe::unknown;
    }
    // Little-endian, protocol 11.0, no authorisation.
    const unsigned char hello[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (::send(s.fd, hello, sizeof hello, MSG_NOSIGNAL) != ssize_t(sizeof hello)) return Probe::absent;
    if (!wait_ready(s.fd, POLLIN, deadline, give_up, wake_fd)) return Probe::silent;
    char first;
    if (::recv(s.fd, &first, 1, MSG_DONTWAIT) <= 0) return Probe::absent;
    kept.swap(s);
    std::memcpy(&reached.addr, a, std::min<size_t>(len, sizeof reached.addr));
    reached.len = len;
    return Probe::answers;
}

// A display name as Xlib reads it (through xcb): `[protocol/][host]:number
// [.screen]`, the host an IPv6 address in brackets or a name, "unix" or
// none for the local socket; or the path of a local socket, `/path
// [.screen]`. The local socket is its abstract name, then its file; with
// neither protocol nor host, TCP on this machine after that.
struct DisplayName {
    enum class Road : uint8_t { local, tcp };
    Road road = Road::local;
    std::string path;  // local: the socket's path
    std::string host;  // tcp
    int family = AF_UNSPEC;
    unsigned number = 0;
    bool tcp_after_local = false;
};

// `[.screen]` at the end of a name: digits after a dot, or nothing.
bool screen_tail(std::string_view tail) {
    if (tail.empty()) return true;
    if (tail.front() != '.' || tail.size() == 1) return false;
    return std::ranges::all_of(tail.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_socket_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// None for a name Xlib opens no connection for (it fails at once) and for
// one this cannot follow, which is refused rather than left to an open with
// no deadline.
std::optional<DisplayName> display_name_read(std::string_view name) {
    DisplayName out;
    if (name.starts_with('/')) {
        std::string path(name);
        if (!is_socket_file(path)) {
            const size_t dot = path.rfind('.');
            if (dot == std::string::npos || dot + 1 >= path.size() || path[dot + 1] < '1' || path[dot + 1] > '9' ||
                !screen_tail(std::string_view(path).substr(dot)))
                return std::nullopt;
            path.resize(dot);
            if (!is_socket_file(path)) return std::nullopt;
        }
        out.path = std::move(path);
        return out;
    }
    std::string_view protocol;
    if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) {
        protocol = name.substr(0, slash);
        name.remove_prefix(slash + 1);
    }
    const size_t colon = name.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = name.substr(0, colon);
    std::string_view rest = name.substr(colon + 1);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 5 || !screen_tail(rest.substr(digits))) return std::nullopt;
    for (char c : rest.substr(0, digits)) out.number = out.number * 10 + unsigned(c - '0');
    if (out.number > 65535u - 6000u) return std::nullopt;
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (protocol != "unix" && !host.empty() && host != "unix") {
        if (protocol == "inet") out.family = AF_INET;
        else if (protocol == "inet6" || bracketed) out.family = AF_INET6;
        else if (!protocol.empty() && protocol != "tcp") return std::nullopt;
        out.road = DisplayName::Road::tcp;
        out.host = std::string(bracketed ? host.substr(1, host.size() - 2) : host);
        return out;
    }
    // A protocol other than "unix" on the local socket opens nothing.
    if (!protocol.empty() && protocol != "unix") return std::nullopt;
    out.path = fmt::format("/tmp/.X11-unix/X{}", out.number);
    out.tcp_after_local = protocol.empty() && host.empty();
    return out;
}

Probe probe_tcp(const std::string& host, int family, unsigned number, Clock::time_point deadline,
                const std::function<bool()>& give_up, int wake_fd, LookSocket& kept, ServerAddress& reached) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0) return Probe::unknown;
    Probe out = Probe::unknown;
    for (addrinfo* a = found; a && out == Probe::unknown; a = a->ai_next)
        out = probe_one(a->ai_addr, a->ai_addrlen, deadline, give_up, wake_fd, kept, reached);
    ::freeaddrinfo(found);
    return out;
}

// Whether the server of the display `name` answers by the deadline.
Probe probe_server(const DisplayName& name, Clock::time_point deadline, const std::function<bool()>& give_up,
                   int wake_fd, LookSocket& kept, ServerAddress& reached) {
    if (name.road == DisplayName::Road::tcp)
        return probe_tcp(name.host, name.family, name.number, deadline, give_up, wake_fd, kept, reached);
    // The abstract socket first, then the file, as Xlib tries them.
    if (name.path.size() < sizeof(sockaddr_un{}.sun_path) - 1) {
        for (bool abstract : {true, false}) {
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            size_t at = abstract ? 1 : 0;
            std::memcpy(a.sun_path + at, name.path.data(), name.path.size());
            auto len = socklen_t(offsetof(sockaddr_un, sun_path) + at + name.path.size() + (abstract ? 0 : 1));
            Probe p = probe_one(reinterpret_cast<const sockaddr*>(&a), len, deadline, give_up, wake_fd, kept, reached);
            if (p != Probe::unknown) return p;
        }
    }
    if (name.tcp_after_local)
        return probe_tcp("localhost", AF_UNSPEC, name.number, deadline, give_up, wake_fd, kept, reached);
    return Probe::unknown;
}

// The sockets this process holds now, as (descriptor, inode), by inode.
std::vector<std::pair<int, unsigned long>> open_sockets() {
    std::vector<std::pair<int, unsigned long>> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end) continue;
        char link[64];
        ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = 0;
        unsigned long inode = 0;
        if (std::sscanf(link, "socket:[%lu]", &inode) == 1) out.emplace_back(int(fd), inode);
    }
    ::closedir(dir);
    std::ranges::sort(out, {}, &std::pair<int, unsigned long>::second);
    return out;
}

// A local socket's path, the abstract namespace's leading zero left out:
// the server listens at both, and Xlib may reach the other one.
std::string_view local_path(const sockaddr_storage& a, socklen_t len) {
    const auto* u = reinterpret_cast<const sockaddr_un*>(&a);
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    n = std::min(n, sizeof u->sun_path);
    const char* p = u->sun_path;
    if (n > 0 && p[0] == 0) return {p + 1, n - 1};
    return {p, ::strnlen(p, n)};
}

bool same_server(const sockaddr_storage& peer, socklen_t len, const ServerAddress& server) {
    if (peer.ss_family != server.addr.ss_family) return false;
    switch (peer.ss_family) {
    case AF_UNIX:
        return local_path(peer, len) == local_path(server.addr, server.len);
    case AF_INET: {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
        const auto* b = reinterpret_cast<const sockaddr_in*>(&server.addr);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    case AF_INET6: {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
        const auto* b = reinterpret_cast<const sockaddr_in6*>(&server.addr);
        return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    }
    default:
        return false;
    }
}

// Xlib's open makes a socket of its own and waits on it for the server's
// answers without a deadline, holding Xlib's lock of the whole process (so
// every other connection's open waits too). A watch beside it cuts that
// socket once the deadline passes, or at once when the thread is asked to
// stop (a write to `wake_fd`, then `give_up`), and goes on cutting until the
// open returns: an open that had to wait for a lock made its socket only
// after the deadline. Xlib's socket is one made since the open began that
// reaches the server the look found and is no look's own.
class OpenWatch {
public:
    OpenWatch(const ServerAddress& server, Clock::time_point deadline, const std::function<bool()>& give_up,
              int wake_fd)
        : server_(server), before_(open_sockets()), done_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (server_.len == 0 || done_fd_ < 0) return;
        try {
            thread_ = std::thread([this, deadline, &give_up, wake_fd] {
                if (wait_ready(done_fd_, POLLIN, deadline, give_up, wake_fd)) return;
                do cut_ = cut_new_sockets() || cut_;
                while (!wait_ready(done_fd_, POLLIN, Clock::now() + kRecut, {}, -1));
            });
        } catch (const std::system_error&) {
        }
    }
    ~OpenWatch() {
        if (done_fd_ >= 0) ::close(done_fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Ends the watch once the open has returned: whether it cut the open.
    bool finish() {
        if (!thread_.joinable()) return false;
        uint64_t one = 1;
        (void)!::write(done_fd_, &one, sizeof one);
        thread_.join();
        return cut_;
    }

private:
    // How often a watch past its deadline looks again for the open's socket.
    static constexpr auto kRecut = std::chrono::milliseconds(20);

    bool cut_new_sockets() {
        bool cut = false;
        for (auto [fd, inode] : open_sockets()) {
            if (std::ranges::binary_search(before_, inode, {}, &std::pair<int, unsigned long>::second)) continue;
            if (is_look(inode)) continue;
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || !same_server(peer, len, server_))
                continue;
            ::shutdown(fd, SHUT_RDWR);
            cut = true;
        }
        return cut;
    }

    const ServerAddress server_;
    const std::vector<std::pair<int, unsigned long>> before_;
    const int done_fd_;
    bool cut_ = false;  // the watch's own until it is joined
    std::thread thread_;
};

// libXext's lists of the displays that use each extension (and the list of
// XGE, which every extension joins) belong to the whole process, and libXext
// changes them outside any lock: as a connection first uses an extension,
// and in the close hooks Xlib's close runs, where the last display to leave
// a list frees it. So opens (with each extension's first use) and closes
// take turns here, each open within its own deadline.
std::timed_mutex xext_lists;

// Waits for the turn until the deadline, or until `give_up` says to stop.
bool take_turn(std::unique_lock<std::timed_mutex>& turn, Clock::time_point deadline,
               const std::function<bool()>& give_up) {
    while (!turn.try_lock_for(std::chrono::milliseconds(20)))
        if (Clock::now() >= deadline || (give_up && give_up())) return false;
    return true;
}

// Asks the server for each extension of `wanted` on a connection that just
// opened, which adds it to libXext's lists; what the server has comes back.
XExtensions first_use(Display* d, const XExtensions& wanted, int& xfixes_event) {
    XExtensions has;
    int ev = 0, er = 0, major = 0, minor = 0;
    if (wanted.xtest) has.xtest = xlib().XTestQueryExtension(d, &ev, &er, &major, &minor) != 0;
    if (wanted.randr) has.randr = xlib().XRRQueryExtension(d, &ev, &er) != 0;
    if (wanted.dpms) has.dpms = xlib().DPMSQueryExtension(d, &ev, &er) != 0;
    if (wanted.xfixes && xlib().XFixesQueryExtension(d, &ev, &er)) {
        has.xfixes = true;
        xfixes_event = ev;
    }
    return has;
}

}  // namespace

const X11Calls& xlib() { return *x11_calls(); }

void x_thread_started() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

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

Error not_answering_error() { return Error("the X display isn't answering"); }

// ---- XConn ----

Result<XConn> XConn::open(const std::string& display, Clock::time_point deadline, XExtensions wanted,
                          const std::function<bool()>& give_up, int wake_fd, bool* silent) {
    std::string name = display;
    if (name.empty()) {
        const char* env = std::getenv("DISPLAY");
        if (env) name = env;
    }
    if (name.empty()) return fail(no_display_error(""));
    // Without Xlib no display can be opened.
    if (!x11_calls()) return fail(no_display_error(name));
    x_once();
    // Every name Xlib can open is read here, so its open is watched: one
    // this cannot read is refused, never opened without a deadline.
    std::optional<DisplayName> read = display_name_read(name);
    if (!read)
        return fail(Error(fmt::format("the X display {} could not be opened: its name is not of the form "
                                      "[protocol/][host]:display[.screen] or a socket's path",
                                      name)));
    LookSocket probe{-1};  // closed once Xlib's connection is open
    ServerAddress reached;
    Probe found = probe_server(*read, deadline, give_up, wake_fd, probe, reached);
    if (found == Probe::silent) {
        if (silent) *silent = true;
        return fail(not_answering_error());
    }
    if (found == Probe::absent) return fail(no_display_error(name));
    // One open or close at a time, each open waiting its turn within its own
    // deadline: Xlib would have it wait, for ever, behind an open held by a
    // server that froze.
    std::unique_lock turn(xext_lists, std::defer_lock);
    if (!take_turn(turn, deadline, give_up)) {
        if (silent) *silent = true;
        return fail(not_answering_error());
    }
    Display* d = nullptr;
    bool cut = false;
    auto dead = std::make_unique<bool>(false);
    XExtensions has;
    int xfixes_event = 0;
    {
        // The extensions' first round trips are watched too.
        OpenWatch watch(reached, deadline, give_up, wake_fd);
        d = xlib().XOpenDisplay(name.c_str());
        if (d) {
            xlib().XSetIOErrorExitHandler(d, &mark_dead, dead.get());
            has = first_use(d, wanted, xfixes_event);
        }
        cut = watch.finish();
    }
    turn.unlock();  // a connection's close takes it again
    if (cut) {
        // Cut as it opened (or just after): a server that froze meanwhile.
        // A connection that opened all the same is closed.
        if (d) {
            XConn closing(d, name, std::move(dead));
        }
        if (silent) *silent = true;
        return fail(not_answering_error());
    }
    if (d && *dead) {
        // Gone as its extensions were asked for.
        XConn closing(d, name, std::move(dead));
        return fail(no_display_error(name));
    }
    if (!d) return fail(no_display_error(name));
    return XConn(d, std::move(name), std::move(dead), has, xfixes_event);
}

XConn::XConn(Display* d, std::string name, std::unique_ptr<bool> dead, XExtensions has, int xfixes_event)
    : d_(d),
      name_(std::move(name)),
      dead_(std::move(dead)),
      has_(has),
      xfixes_event_(xfixes_event),
      deadline_(Clock::now() + kXAnswerLimit) {}

XConn::XConn(XConn&& o) noexcept
    : d_(std::exchange(o.d_, nullptr)),
      name_(std::move(o.name_)),
      dead_(std::move(o.dead_)),
      has_(o.has_),
      xfixes_event_(o.xfixes_event_),
      deadline_(o.deadline_),
      stalled_(o.stalled_),
      asked_(o.asked_),
      close_wait_(o.close_wait_) {}

XConn::~XConn() {
    if (!d_) return;
    // Closing politely waits for the server; one that does not answer is
    // cut first, so the close only frees the connection. A dead connection
    // is only freed: nothing goes out on it.
    if (!dead() && !stalled_) {
        deadline_ = Clock::now() + close_wait_;
        answers();
    }
    // Whatever the server had to read it has read (or is cut off from):
    // Xlib's close would wait for one more round trip, and it must not wait
    // on a server while it holds the turn. Every holder of the turn is
    // bounded (an open by its watch, a close by this cut), so the close
    // waits for it without a deadline of its own.
    if (!dead()) ::shutdown(fd(), SHUT_RDWR);
    std::lock_guard turn(xext_lists);
    xlib().XCloseDisplay(d_);
}

bool XConn::sync_ok() {
    x_last_error() = 0;
    xlib().XSync(d_, False);
    return x_last_error() == 0 && !dead();
}

bool XConn::answers() {
    if (dead()) return false;
    xcb_connection_t* x = xlib().XGetXCBConnection(d_);
    if (!stalled_) {
        // The request goes out behind everything Xlib has queued, so its
        // answer also tells that all of that was read. A stalled connection
        // waits for the answer it asked for before.
        asked_ = xlib().xcb_get_input_focus(x).sequence;
        if (xlib().xcb_flush(x) <= 0) {
            *dead_ = true;
            return false;
        }
    }
    while (true) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        int got = xlib().xcb_poll_for_reply(x, asked_, &reply, &error);
        std::free(reply);
        std::free(error);
        if (xlib().xcb_connection_has_error(x)) {
            *dead_ = true;
            return false;
        }
        if (got) {
            stalled_ = false;
            return true;
        }
        int left = ms_until(deadline_);
        if (left == 0) {
            stalled_ = true;
            return false;
        }
        pollfd p{fd(), POLLIN, 0};
        ::poll(&p, 1, left);
    }
}

bool XConn::answers_again() {
    if (!stalled_) return !dead();
    deadline_ = Clock::now();
    return answers();
}

bool XConn::all_read() {
    if (stalled_ && !answers()) return false;
    return answers();
}

// ---- XThread ----

struct XThread::Pending {
    Job* job;
    Clock::time_point deadline;
    Mode mode;
    enum class State : uint8_t { queued, running, done } state = State::queued;
    std::exception_ptr thrown;
};

XThread::XThread(std::string display, std::string what, Hooks hooks, XExtensions uses)
    : display_(std::move(display)), what_(std::move(what)), hooks_(std::move(hooks)), uses_(uses) {
    shown_ = display_;
    if (const char* env = std::getenv("DISPLAY"); shown_.empty() && env) shown_ = env;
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
    {
        // The closing hook waits for the server until its deadline; past
        // that, whatever holds the thread is cut short.
        std::unique_lock hold(mutex_);
        if (!answered_.wait_for(hold, kXAnswerLimit + kCutGrace, [&] { return ended_; })) {
            do cut_locked();
            while (!answered_.wait_for(hold, kCutGrace, [&] { return ended_; }));
        }
    }
    thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void XThread::on_reconnect(std::function<void()> hook) {
    std::lock_guard hold(mutex_);
    reconnected_ = std::move(hook);
}

bool XThread::not_answering() {
    std::lock_guard hold(mutex_);
    return silent_;
}

bool XThread::run(Job job, Mode mode, Clock::time_point deadline) {
    if (std::this_thread::get_id() == thread_.get_id()) {
        run_now(job, deadline, mode);  // a job of this thread's own (a hook's)
        return false;
    }
    Pending p{&job, deadline, mode};
    std::unique_lock hold(mutex_);
    std::optional<Error> refused;
    if (stopping_) refused = Error("the X connection's thread has stopped");
    else if (silent_ && mode != Mode::at_end) refused = not_answering_error();
    if (refused) {
        hold.unlock();
        job(nullptr, &*refused);
        return false;
    }
    jobs_.push_back(&p);
    hold.unlock();
    wake();
    hold.lock();
    bool late = false;
    if (!answered_.wait_until(hold, deadline + kCutGrace, [&] { return p.state == Pending::State::done; })) {
        if (p.state == Pending::State::queued) {
            // Never started: taken back, so it cannot run long after it was
            // asked for.
            jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &p));
            hold.unlock();
            Error why = not_answering_error();
            job(nullptr, &why);
            return false;
        }
        // Running: the thread is held in a call the server never answers.
        // The cut ends whatever waits on the connection, and an open ends by
        // its own deadline; a connection made after a cut is cut in turn.
        do cut_locked();
        while (!answered_.wait_for(hold, kCutGrace, [&] { return p.state == Pending::State::done; }));
        late = true;
    }
    hold.unlock();
    if (p.thrown) std::rethrow_exception(p.thrown);
    return late;
}

void XThread::cut_locked() {
    if (live_fd_ < 0) return;
    ::shutdown(live_fd_, SHUT_RDWR);
    cut_ = true;
}

void XThread::wake() {
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void XThread::loop() {
    x_thread_started();
    while (true) {
        Pending* p = nullptr;
        {
            std::lock_guard hold(mutex_);
            if (!jobs_.empty()) {
                p = jobs_.front();
                jobs_.pop_front();
                p->state = Pending::State::running;
            } else if (stopping_) {
                break;
            }
        }
        if (p) {
            run_pending(*p);
            {
                std::lock_guard hold(mutex_);
                p->state = Pending::State::done;  // its caller may return now
            }
            answered_.notify_all();
            continue;
        }
        // Idle: read what the server sends (it tells of keyboard map changes
        // and of its own end), or wait to try a lost display again.
        // Without a wake-up descriptor the thread looks for jobs now and then.
        int timeout = wake_fd_ < 0 ? 20 : -1;
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
        if (conn_) {
            fds[1].fd = conn_->fd();
        } else if (lost_) {
            int left = ms_until(retry_at_);
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        ::poll(fds, 2, timeout);
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
        if (conn_ && fds[1].revents) {
            take_events();
            if (conn_ && conn_->stalled() && conn_->answers_again()) answering_again();
            if (conn_ && conn_->dead()) lose();
        }
        if (!conn_ && lost_ && Clock::now() >= retry_at_) {
            Error why;
            connect(why, Clock::now() + kXAnswerLimit);
        }
    }
    if (conn_ && !conn_->dead() && !conn_->stalled() && hooks_.closing) {
        conn_->set_deadline(Clock::now() + kXAnswerLimit);
        hooks_.closing(*conn_);
    } else if (conn_) {
        // Every job's requests were answered already, so the close waits
        // only briefly for a server that stopped answering since.
        conn_->set_close_wait(kQuietCloseWait);
    }
    if (conn_) forget_conn();
    std::lock_guard hold(mutex_);
    ended_ = true;
    answered_.notify_all();
}

void XThread::run_pending(Pending& p) {
    try {
        if (Clock::now() >= p.deadline) {
            // Its caller has stopped waiting for it, or is about to.
            Error why = not_answering_error();
            (*p.job)(nullptr, &why);
        } else {
            run_now(*p.job, p.deadline, p.mode);
        }
    } catch (...) {
        p.thrown = std::current_exception();
    }
}

void XThread::run_now(Job& job, Clock::time_point deadline, Mode mode) {
    if (mode == Mode::at_end) return run_at_end(job, deadline);
    Error why;
    XConn* c = live(why, deadline);
    if (c) {
        c->set_deadline(deadline);
        bool ok = mode == Mode::unchecked || c->answers();
        if (!ok && c->dead()) {
            // Gone since the last look: once more, on a new connection.
            lose();
            c = live(why, deadline);
            if (c) {
                c->set_deadline(deadline);
                ok = c->answers();
            }
        }
        if (c && !ok) {
            why = c->stalled() ? not_answering_error() : no_display_error(c->name());
            c = nullptr;
        }
    }
    // Whatever the job does, a connection it found dead is dropped after
    // it, and one it found stalled is kept, with jobs failing at once.
    struct Settle {
        XThread& t;
        ~Settle() {
            if (!t.conn_) return;
            if (t.conn_->dead()) t.lose();
            else if (t.conn_->stalled()) t.hold_stalled();
        }
    } settle{*this};
    job(c, c ? nullptr : &why);
}

void XThread::run_at_end(Job& job, Clock::time_point deadline) {
    if (conn_) take_events();
    Error why("no connection to the X display");
    if (!conn_ || conn_->dead()) {
        job(nullptr, &why);
        return;
    }
    conn_->set_deadline(deadline);
    const bool was_stalled = conn_->stalled();
    job(&*conn_, nullptr);
    if (conn_->dead()) {
        lose();
    } else if (conn_->stalled()) {
        hold_stalled();
    } else if (was_stalled) {
        std::lock_guard hold(mutex_);
        silent_ = false;
    }
}

XConn* XThread::live(Error& why, Clock::time_point deadline) {
    if (conn_) take_events();
    if (conn_ && conn_->stalled()) {
        if (!conn_->answers_again()) {
            if (conn_->dead()) {
                lose();
            } else {
                why = not_answering_error();
                return nullptr;
            }
        } else {
            answering_again();
        }
    }
    if (!conn_) {
        {
            std::lock_guard hold(mutex_);
            if (silent_) {
                why = not_answering_error();
                return nullptr;
            }
        }
        connect(why, deadline);
    }
    return conn_ ? &*conn_ : nullptr;
}

// Takes in whatever the server sent, without waiting for it; a keyboard map
// that changed brings Xlib's key table up to date. A closed socket reads as
// readable, and the read then finds the connection lost.
void XThread::take_events() {
    Display* d = conn_->get();
    xlib().XEventsQueued(d, QueuedAfterReading);
    while (!conn_->dead() && xlib().XEventsQueued(d, QueuedAlready) > 0) {
        XEvent e;
        xlib().XNextEvent(d, &e);
        if (e.type == MappingNotify) xlib().XRefreshKeyboardMapping(&e.xmapping);
    }
    if (conn_->dead()) lose();
}

bool XThread::connect(Error& why, Clock::time_point deadline) {
    bool silent = false;
    auto give_up = [this] {
        std::lock_guard hold(mutex_);
        return stopping_;
    };
    auto c = XConn::open(display_, deadline, uses_, give_up, wake_fd_, &silent);
    if (!c) {
        why = c.error();
        if (silent) {
            become_silent();
            retry_soon();
        } else if (lost_) {
            retry_gap_ = std::min<std::chrono::milliseconds>(retry_gap_ * 2, kLongestRetry);
            retry_at_ = Clock::now() + retry_gap_;
        }
        return false;
    }
    conn_.emplace(std::move(*c));
    shown_ = conn_->name();
    {
        std::lock_guard hold(mutex_);
        live_fd_ = conn_->fd();
        cut_ = false;
        silent_ = false;
    }
    if (lost_) {
        lost_ = false;
        answering_again();
    }
    return true;
}

void XThread::forget_conn() {
    {
        std::lock_guard hold(mutex_);
        live_fd_ = -1;
        cut_ = false;
    }
    conn_.reset();
}

bool XThread::become_silent() {
    bool first;
    {
        std::lock_guard hold(mutex_);
        first = !silent_;
        silent_ = true;
    }
    if (first)
        log_line("pc", fmt::format("the X display {} isn't answering; {} will use it again once it answers", shown_,
                                   what_));
    return first;
}

// The server stopped answering. The connection stays open: a server reads
// what is waiting on a connection when it runs again, but drops unread what
// waits on one that was closed meanwhile. So what must still reach it (keys
// let go) is written now, and the thread watches the connection for the
// answer it asked for.
void XThread::hold_stalled() {
    if (!become_silent()) return;
    if (hooks_.stalling) hooks_.stalling(*conn_);
    xlib().XFlush(conn_->get());
}

// The display answers again, on a connection made again or one that was
// stalled: the reconnect hook runs.
void XThread::answering_again() {
    std::function<void()> hook;
    {
        std::lock_guard hold(mutex_);
        silent_ = false;
        hook = reconnected_;
    }
    log_line("pc", fmt::format("the X display {} is back for {}", shown_, what_));
    if (hook) hook();
}

void XThread::lose() {
    bool was_cut;
    {
        std::lock_guard hold(mutex_);
        was_cut = cut_;
    }
    if (hooks_.lost) hooks_.lost();
    std::string name = conn_->name();
    forget_conn();
    if (was_cut) {
        // Cut because it held the thread past its deadline: opened again
        // once the server answers.
        become_silent();
        retry_soon();
        return;
    }
    {
        // Gone rather than silent: the next job tries it itself.
        std::lock_guard hold(mutex_);
        silent_ = false;
    }
    if (!lost_) log_line("pc", fmt::format("the X display {} went away; {} will use it again once it is back", name, what_));
    retry_soon();
}

void XThread::retry_soon() {
    lost_ = true;
    retry_gap_ = kFirstRetry;
    retry_at_ = Clock::now() + retry_gap_;
}

}  // namespace morvik
