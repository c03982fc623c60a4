// Name lookups, by road (see name_lookup.hpp), in the order of the "hosts:"
// line: the answers this PC gives itself (numbers, the hosts file) on the
// asking thread; the name server, through c-ares on one thread; the system's
// name service, getaddrinfo on threads of its own. Every question's answer
// and waiters sit in one `QuestionBook` under its lock; `Lookups` joins a
// question asked again to the one under way and hands new ones to a road,
// and each waiter keeps its own limit and stop.
#include "net/name_lookup.hpp"

#include <ares.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "net/lookup_files.hpp"

namespace morvik::net {

namespace asio = boost::asio;
using boost::system::error_code;
using LookupClock = std::chrono::steady_clock;

namespace {

error_code lookup_aborted() { return asio::error::operation_aborted; }

constexpr const char* kResolvConfPath = "/etc/resolv.conf";

// The stamp of `path` now (every member unset when it is not there).
LookupFileStamp lookup_file_stamp(const char* path);

// One address of a getaddrinfo-like list (`ai_family`, `ai_addr`,
// `ai_addrlen`), with `port`; none for another family, or IPv6 when
// `v4_only`.
std::optional<LookupFound> lookup_found_of(int family, const sockaddr* at, std::size_t length, std::uint16_t port,
                                           bool v4_only);

// The addresses of a getaddrinfo-like list (`addrinfo`, `ares_addrinfo_node`)
// in its order, or host_not_found when it gives none.
template <typename Node>
LookupResult lookup_found_list(const Node* head, std::uint16_t port, bool v4_only) {
    std::vector<LookupFound> out;
    for (const Node* at = head; at != nullptr; at = at->ai_next)
        if (auto found = lookup_found_of(at->ai_family, at->ai_addr, std::size_t(at->ai_addrlen), port, v4_only))
            out.push_back(*found);
    if (out.empty()) return std::unexpected(boost::system::error_code(boost::asio::error::host_not_found));
    return out;
}

// The words of each line of a system file (blanks between them, "#" to the
// end of the line a comment), handed to `take` line by line.
template <typename Take>
void config_lines(std::string_view text, Take take) {
    std::size_t at = 0;
    std::vector<std::string_view> words;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        words.clear();
        std::size_t w = 0;
        while (w < line.size()) {
            while (w < line.size() && (line[w] == ' ' || line[w] == '\t' || line[w] == '\r')) ++w;
            std::size_t e = w;
            while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != '\r') ++e;
            if (e > w) words.push_back(line.substr(w, e - w));
            w = e;
        }
        if (!words.empty()) take(words);
    }
}

// ---- the answers this PC gives itself ----

// The answer no source of names is asked for: a numeric address, an empty
// host.
std::optional<LookupResult> numeric_answer(const LookupAsk& ask, std::uint16_t port);

// The "hosts:" order of nsswitch.conf as it is now.
std::shared_ptr<const std::vector<HostsSource>> hosts_order();

// Where a question stands in the order: the next source to ask, and what the
// last one asked answered (the lookup's answer when no source ends it).
struct HostsWalk {
    std::shared_ptr<const std::vector<HostsSource>> order;
    std::size_t next = 0;
    LookupResult last = std::unexpected(boost::system::error_code(boost::asio::error::host_not_found));
    HostsStatus last_status = HostsStatus::NotFound;
};

// What the walk needs next.
enum class WalkStep {
    Done,        // the answer is `walk.last`
    NameServer,  // the source at `walk.next` is DNS
    System,      // the system's name service answers from here (a source of its own, or a hosts file the host could not read)
};

// Takes the sources the host asks itself (the hosts file, and a ".local"
// source for another name) from `walk.next` on, until one ends the lookup or
// the name server or the system's name service is next.
WalkStep hosts_walk(HostsWalk& walk, const LookupAsk& ask, std::uint16_t port);

// Takes one source's outcome: true when it ends the lookup.
bool hosts_walk_take(HostsWalk& walk, HostsStatus status, LookupResult result);

// A name only multicast DNS answers, through the system's name service.
bool multicast_name(std::string_view host);

// ---- the questions ----

// One question under way or waiting for a thread, with the wake-ups of those
// who wait for it. Its members are the book's, under its lock.
struct Question {
    LookupAsk ask;  // its service a port number
    std::uint16_t port = 0;
    HostsWalk walk;        // the sources after the name server (the name server's thread's once asked)
    LookupFileStamp conf;  // the resolv.conf it is asked under
    bool at_name_server = false;
    std::optional<LookupResult> answer;
    std::vector<std::shared_ptr<Signal>> waiters;
};

// The questions under way, shared by the roads and their threads.
struct QuestionBook {
    std::mutex mu;
    bool ended = false;
    std::map<LookupAsk, std::shared_ptr<Question>> open;  // asked and not answered yet

    // Sets the answer, takes the question out of those open and hands back
    // its waiters to wake.
    void answer_locked(const std::shared_ptr<Question>& q, LookupResult result,
                       std::vector<std::shared_ptr<Signal>>& woken);
};

// ---- the system's name service ----

// getaddrinfo on up to `kSystemLookupThreads` threads; a further question
// waits for a free one. Its threads cannot be stopped inside their call, so
// each owns only what it shares by a count (the book, the road's queue, its
// question): the stop answers their waiters and goes on without them.
class SystemRoad {
public:
    explicit SystemRoad(std::shared_ptr<QuestionBook> book);

    // Under the book's lock: `q` asked on a free thread, or put in line.
    void ask_locked(const std::shared_ptr<Question>& q, std::vector<std::shared_ptr<Signal>>& woken);
    // Under the book's lock, at the stop: every question asked or in line is
    // answered operation_aborted; the threads still in a call end by
    // themselves, touching nothing but what they own.
    void end_locked(std::vector<std::shared_ptr<Signal>>& woken);

    struct Crew;

private:
    void reap_locked();

    std::shared_ptr<QuestionBook> book_;
    std::shared_ptr<Crew> crew_;
    // Joined once ended; those still in a call at the stop are never joined
    // (the road lives as long as the process).
    std::list<std::thread> threads_;
};

// ---- the name server ----

struct NameServerChannel;
struct NameServerAsk;

// c-ares's questions side by side in one loop on a thread of its own, each
// on the name servers of the resolv.conf it was asked under, one after
// another, each given the part of resolv.conf's timeout the system's resolver
// gives it, and all of them again for each further attempt.
class NameServerRoad {
public:
    NameServerRoad(std::shared_ptr<QuestionBook> book, SystemRoad& system);

    // Under the book's lock: `q` handed to the name server; false when it
    // cannot run (the caller asks the system's name service).
    bool ask_locked(const std::shared_ptr<Question>& q);
    // The stop, after the book ended: its questions answered
    // operation_aborted and its thread joined.
    void end();

    // c-ares's answer to one try (on the road's thread).
    void answered(NameServerAsk* asked, int status, ares_addrinfo* res);

private:
    bool start_locked();
    void wake();
    void send(NameServerChannel& channel, const std::shared_ptr<Question>& q, int attempt, std::size_t server);
    void run();

    std::shared_ptr<QuestionBook> book_;
    SystemRoad& system_;
    bool failed_ = false;
    int wake_fd_ = -1;
    std::thread thread_;
    std::vector<std::shared_ptr<Question>> inbox_;  // under the book's lock
    // The road's thread's own: tries to send again once c-ares is out of its
    // calls.
    std::vector<NameServerAsk*> again_;
};

// ==== the answers this PC gives itself ====
// A numeric address, an empty host, and where the hosts order reads the
// hosts file, "localhost" and every name of it, whatever its size (ad-block
// hosts files of several MiB are common, the user's own lines at their end).
// The file is read as a stream into a compact table of its names, again only
// when it changed.

constexpr const char* kHostsPath = "/etc/hosts";
constexpr const char* kNsswitchPath = "/etc/nsswitch.conf";
constexpr std::size_t kNsswitchMost = 64 * 1024;
LookupFileStamp stamp_of(const struct stat& st) {
    return LookupFileStamp{st.st_dev, st.st_ino, st.st_size,
                           std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                           std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// The hosts file read whole into a new table.
HostsTable hosts_read() {
    HostsTable table;
    table.read = true;
    const int fd = ::open(kHostsPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        table.readable = errno == ENOENT;
        return table;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) table.stamp = stamp_of(st);
    HostsReader reader(table);
    std::array<char, 64 * 1024> buf{};
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) table.readable = false;
        if (n <= 0) break;
        reader.feed(std::string_view(buf.data(), std::size_t(n)));
    }
    ::close(fd);
    reader.finish();
    return table;
}

// The addresses the hosts file gives `host` (none when it gives none), and
// whether it could be read.
std::pair<std::optional<std::vector<asio::ip::address>>, bool> hosts_lookup(const std::string& host) {
    static std::mutex mu;
    static HostsTable table;
    const LookupFileStamp stamp = lookup_file_stamp(kHostsPath);
    std::lock_guard lk(mu);
    if (!table.read || !(table.stamp == stamp)) {
        table = HostsTable{};  // the old names go before the new ones come
        table = hosts_read();
    }
    std::vector<asio::ip::address> found = hosts_table_find(table, host);
    if (found.empty()) return {std::nullopt, table.readable};
    return {std::move(found), table.readable};
}

LookupResult lookup_found_at(const std::vector<asio::ip::address>& addresses, const LookupAsk& ask, std::uint16_t port) {
    std::vector<LookupFound> out;
    for (const asio::ip::address& a : addresses)
        if (!ask.v4_only || a.is_v4()) out.push_back(LookupFound{a, port});
    if (out.empty()) return std::unexpected(error_code(asio::error::host_not_found));
    return out;
}

LookupFileStamp lookup_file_stamp(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return {};
    return stamp_of(st);
}

std::shared_ptr<const std::vector<HostsSource>> hosts_order() {
    static std::mutex mu;
    static std::optional<std::pair<LookupFileStamp, std::shared_ptr<const std::vector<HostsSource>>>> known;
    const LookupFileStamp stamp = lookup_file_stamp(kNsswitchPath);
    std::lock_guard lk(mu);
    if (known && known->first == stamp) return known->second;
    std::vector<HostsSource> order;
    if (auto text = read_file(kNsswitchPath, kNsswitchMost)) {
        order = hosts_order_of(*text);
    } else if (text.error() == std::errc::no_such_file_or_directory) {
        order = hosts_order_of(std::nullopt);
    } else {
        order = {HostsSource{}};  // the system reads what the host cannot
    }
    known = std::pair{stamp, std::make_shared<const std::vector<HostsSource>>(std::move(order))};
    return known->second;
}

bool multicast_name(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    return host.size() > 6 && ascii_lower(host.substr(host.size() - 6)) == ".local";
}

std::optional<LookupResult> numeric_answer(const LookupAsk& ask, std::uint16_t port) {
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(ask.host, ec);
    if (!ec) {
        if (ask.v4_only && !address.is_v4()) return LookupResult(std::unexpected(error_code(asio::error::host_not_found)));
        return lookup_found_at({address}, ask, port);
    }
    if (ask.host.empty()) {
        if (ask.passive) return lookup_found_at({asio::ip::address_v4::any(), asio::ip::address_v6::any()}, ask, port);
        return lookup_found_at({asio::ip::address_v6::loopback(), asio::ip::address_v4::loopback()}, ask, port);
    }
    return std::nullopt;
}

bool hosts_walk_take(HostsWalk& walk, HostsStatus status, LookupResult result) {
    const HostsSource& source = (*walk.order)[walk.next];
    ++walk.next;
    walk.last = std::move(result);
    walk.last_status = status;
    return source.ends[std::size_t(status)];
}

WalkStep hosts_walk(HostsWalk& walk, const LookupAsk& ask, std::uint16_t port) {
    while (walk.next < walk.order->size()) {
        switch ((*walk.order)[walk.next].kind) {
            case HostsSource::Kind::Dns: return WalkStep::NameServer;
            case HostsSource::Kind::Other: return WalkStep::System;
            case HostsSource::Kind::MulticastMinimal:
                // It answers ".local" names only, and those go to the system's
                // name service whole.
                if (hosts_walk_take(walk, HostsStatus::Unavailable,
                                    std::unexpected(error_code(asio::error::host_not_found))))
                    return WalkStep::Done;
                break;
            case HostsSource::Kind::Files: {
                auto [listed, readable] = hosts_lookup(ask.host);
                // A file the host could not read whole: the system reads it.
                if (!readable) return WalkStep::System;
                LookupResult r = std::unexpected(error_code(asio::error::host_not_found));
                if (listed) r = lookup_found_at(*listed, ask, port);
                // "localhost" is this PC's own even where the file forgets it.
                if (!r && ascii_lower(ask.host) == "localhost")
                    r = lookup_found_at({asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()}, ask, port);
                const HostsStatus status = r ? HostsStatus::Success : HostsStatus::NotFound;
                if (hosts_walk_take(walk, status, std::move(r))) return WalkStep::Done;
                break;
            }
        }
    }
    return WalkStep::Done;
}

// ==== the system's name service ====
// getaddrinfo, for what only it answers (".local"
// names by multicast DNS, names from sources besides the hosts file and DNS),
// on up to `kSystemLookupThreads` threads of its own.
//
// A getaddrinfo call cannot be cancelled, and multicast DNS often never
// answers, so the host's stop cannot wait for these threads. Each owns, by a
// shared count, everything it touches after its call (the book of questions,
// the road's line of questions, its own question), and once the stop has
// answered their waiters it wakes nobody: the stop goes on without them and
// destroys nothing they hold. (A helper process that could be killed was the
// other way; it would cost a process and a protocol for what a thread that
// owns its state does as well.)

// The error codes Asio's own resolver gives for each answer of getaddrinfo,
// so callers' texts stay the same.
error_code getaddrinfo_error(int code, int saved_errno) {
    switch (code) {
        case EAI_AGAIN: return asio::error::host_not_found_try_again;
        case EAI_BADFLAGS: return asio::error::invalid_argument;
        case EAI_FAIL: return asio::error::no_recovery;
        case EAI_FAMILY: return asio::error::address_family_not_supported;
        case EAI_MEMORY: return asio::error::no_memory;
        case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
            return asio::error::host_not_found;
        case EAI_SERVICE: return asio::error::service_not_found;
        case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
        default: return error_code(saved_errno != 0 ? saved_errno : EIO, boost::system::system_category());
    }
}

// The question asked of the system's name service, on the calling thread
// (which it may hold for as long as the name service takes).
LookupResult system_lookup(const LookupAsk& ask, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = ask.v4_only ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = ask.datagram ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = ask.datagram ? IPPROTO_UDP : IPPROTO_TCP;
    // As Asio asks: addresses of the families this PC has, or any address to
    // listen on.
    hints.ai_flags = (ask.passive ? AI_PASSIVE : AI_ADDRCONFIG) | AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* list = nullptr;
    errno = 0;
    const int rc = ::getaddrinfo(ask.host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return std::unexpected(getaddrinfo_error(rc, errno));
    LookupResult out = lookup_found_list(list, port, ask.v4_only);
    ::freeaddrinfo(list);
    return out;
}

// The road's line and count, under the book's lock.
struct SystemRoad::Crew {
    std::deque<std::shared_ptr<Question>> waiting;  // for a free thread
    std::vector<std::shared_ptr<Question>> asking;  // in a call now
    std::vector<std::thread::id> ended;             // to be joined
    std::size_t running = 0;
};

// The next waiting question someone still waits for; those nobody waits for
// any more are dropped unasked.
std::shared_ptr<Question> system_next_locked(QuestionBook& book, SystemRoad::Crew& crew) {
    while (!crew.waiting.empty()) {
        std::shared_ptr<Question> q = std::move(crew.waiting.front());
        crew.waiting.pop_front();
        if (!q->waiters.empty()) return q;
        if (auto it = book.open.find(q->ask); it != book.open.end() && it->second == q) book.open.erase(it);
    }
    return nullptr;
}

void system_run(std::shared_ptr<QuestionBook> book, std::shared_ptr<SystemRoad::Crew> crew,
                std::shared_ptr<Question> q) {
    pthread_setname_np(pthread_self(), "name lookup");
    while (q) {
        LookupResult result = system_lookup(q->ask, q->port);
        std::lock_guard lk(book->mu);
        std::erase(crew->asking, q);
        if (book->ended) {
            // The stop answered its waiters and may be destroying what they
            // wait on: nobody is woken from here.
            --crew->running;
            return;
        }
        std::vector<std::shared_ptr<Signal>> woken;
        book->answer_locked(q, std::move(result), woken);
        // Woken under the lock, so never after the stop began.
        for (auto& w : woken) w->notify();
        q = system_next_locked(*book, *crew);
        if (q) {
            crew->asking.push_back(q);
        } else {
            --crew->running;
            crew->ended.push_back(std::this_thread::get_id());
        }
    }
}

SystemRoad::SystemRoad(std::shared_ptr<QuestionBook> book) : book_(std::move(book)), crew_(std::make_shared<Crew>()) {}

void SystemRoad::ask_locked(const std::shared_ptr<Question>& q, std::vector<std::shared_ptr<Signal>>& woken) {
    q->at_name_server = false;
    if (book_->ended) {
        book_->answer_locked(q, std::unexpected(lookup_aborted()), woken);
        return;
    }
    reap_locked();
    if (crew_->running >= kSystemLookupThreads) {
        crew_->waiting.push_back(q);
        return;
    }
    try {
        threads_.emplace_back(system_run, book_, crew_, q);
        crew_->asking.push_back(q);
        ++crew_->running;
    } catch (const std::system_error&) {
        // No thread to be had now: the question waits for a running one, or
        // fails when there is none.
        if (crew_->running > 0) crew_->waiting.push_back(q);
        else book_->answer_locked(q, std::unexpected(error_code(asio::error::try_again)), woken);
    }
}

void SystemRoad::end_locked(std::vector<std::shared_ptr<Signal>>& woken) {
    for (auto& q : crew_->waiting) book_->answer_locked(q, std::unexpected(lookup_aborted()), woken);
    crew_->waiting.clear();
    for (auto& q : crew_->asking) book_->answer_locked(q, std::unexpected(lookup_aborted()), woken);
    reap_locked();
}

// Joins the threads that have ended (each is past its last use of the lock,
// or about to be).
void SystemRoad::reap_locked() {
    for (const std::thread::id& id : crew_->ended) {
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (it->get_id() != id) continue;
            it->join();
            threads_.erase(it);
            break;
        }
    }
    crew_->ended.clear();
}

// ==== the name server ====
// c-ares asks every question side by side in one
// event loop on a thread of its own, so a name the name server never answers
// holds a socket's question, not a thread.
//
// It keeps to the system's resolver's pace. The resolver asks the name
// servers one after another (the first three of resolv.conf), and gives the
// first the whole "timeout" and each later one its share of twice or four
// times it (with timeout:5 and three servers: 5, 3 and 6 s), then asks them
// all again for each further attempt. c-ares gives every server the same
// time and doubles it from one round to the next ("timeout:5 attempts:2"
// would last 15 s where the system gives up after 10 s), so the road makes a
// c-ares channel of one server for each, with that server's time and one
// try, and goes from one to the next itself.

constexpr std::size_t kResolvConfMost = 64 * 1024;
// The name servers of resolv.conf that the system's resolver asks.
constexpr std::size_t kNameServersAsked = 3;

// The same codes for c-ares's answers as getaddrinfo gives for the same
// name server's answer.
error_code name_server_error(int status) {
    switch (status) {
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_EBADNAME:
        case ARES_ENONAME: return asio::error::host_not_found;
        case ARES_ECANCELLED:
        case ARES_EDESTRUCTION: return lookup_aborted();
        case ARES_ENOMEM: return asio::error::no_memory;
        case ARES_EBADFAMILY: return asio::error::address_family_not_supported;
        case ARES_ESERVICE: return asio::error::service_not_found;
        case ARES_EFORMERR:
        case ARES_ENOTIMP:
        case ARES_EBADRESP: return asio::error::no_recovery;
        default: return asio::error::host_not_found_try_again;  // timed out, refused, failed
    }
}

// A server's answer after which the system's resolver asks the next server:
// none in time, none to be had from it, or one it refused or failed to give.
bool name_server_next(int status) {
    return status == ARES_ETIMEOUT || status == ARES_ECONNREFUSED || status == ARES_ESERVFAIL ||
           status == ARES_EREFUSED || status == ARES_ENOTIMP;
}

// The outcome of the name servers as the system's name service tells it
// apart, for the sources after DNS in the hosts order.
HostsStatus name_server_status(int status) {
    if (status == ARES_SUCCESS) return HostsStatus::Success;
    if (status == ARES_ECONNREFUSED) return HostsStatus::Unavailable;
    if (name_server_next(status)) return HostsStatus::TryAgain;
    return HostsStatus::NotFound;
}

// resolv.conf's pace as it is now; the system's defaults when it cannot be read.
NameServerPace name_server_pace() {
    auto text = read_file(kResolvConfPath, kResolvConfMost);
    if (!text) return NameServerPace{};
    return name_server_pace_of(*text);
}

// One name server of a channel, as c-ares asks it: a c-ares channel of its
// own, with this server's time and one try.
struct NameServerPath {
    NameServerPath() = default;
    ~NameServerPath() {
        if (channel != nullptr) ares_destroy(channel);
    }
    NameServerPath(const NameServerPath&) = delete;
    NameServerPath& operator=(const NameServerPath&) = delete;
    ares_channel channel = nullptr;
    std::map<ares_socket_t, short> sockets;  // poll events c-ares waits for
};

// The road's name servers made from one version of resolv.conf, on the
// road's thread: when the file changes, new questions go to a new channel
// and the old one ends once its last question is answered.
struct NameServerChannel {
    // Every question still asked is answered operation_aborted, all of the
    // servers still there while their answers come.
    ~NameServerChannel() {
        for (auto& path : servers) ares_cancel(path->channel);
    }
    LookupFileStamp conf;
    int attempts = 1;
    std::vector<std::unique_ptr<NameServerPath>> servers;  // in resolv.conf's order
    std::size_t pending = 0;
};

// One try handed to c-ares, until its answer comes back.
struct NameServerAsk {
    NameServerRoad* road;
    NameServerChannel* channel;
    std::shared_ptr<Question> question;
    int attempt = 1;
    std::size_t server = 0;
};

void name_server_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* path = static_cast<NameServerPath*>(data);
    if (!readable && !writable) {
        path->sockets.erase(fd);
        return;
    }
    path->sockets[fd] = short((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
}

void name_server_answered(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    auto* asked = static_cast<NameServerAsk*>(arg);
    asked->road->answered(asked, status, res);
}

// The time the system's resolver gives the server at `index` of `count`, in
// milliseconds: the whole timeout to the first, to a later one its share of
// the timeout doubled once per server before it (whole seconds, at least one).
int name_server_time_ms(int timeout_s, std::size_t index, std::size_t count) {
    if (index == 0 || count == 0) return timeout_s * 1000;
    const long seconds = (long(timeout_s) << index) / long(count);
    return int(std::max(1L, seconds)) * 1000;
}

// A c-ares channel of resolv.conf (its servers, search list and ndots) given
// `timeout_ms` and one try per server; none when c-ares cannot make one. The
// hosts file is the host's to read, so c-ares asks DNS only.
std::unique_ptr<NameServerPath> name_server_path_make(int timeout_ms) {
    auto made = std::make_unique<NameServerPath>();
    ares_options options{};
    char lookups[] = "b";
    options.lookups = lookups;
    options.sock_state_cb = &name_server_socket_state;
    options.sock_state_cb_data = made.get();
    options.timeout = timeout_ms;
    options.tries = 1;
    const int mask = ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    if (ares_init_options(&made->channel, &options, mask) != ARES_SUCCESS) {
        made->channel = nullptr;
        return nullptr;
    }
    return made;
}

// The servers of resolv.conf as it is now, each on a path of its own; none
// when c-ares cannot make them.
std::unique_ptr<NameServerChannel> name_server_channel_make(const LookupFileStamp& conf) {
    auto made = std::make_unique<NameServerChannel>();
    made->conf = conf;
    const NameServerPace pace = name_server_pace();
    made->attempts = pace.attempts;
    auto first = name_server_path_make(pace.timeout_s * 1000);
    if (!first) return nullptr;
    ares_addr_port_node* servers = nullptr;
    if (ares_get_servers_ports(first->channel, &servers) != ARES_SUCCESS) servers = nullptr;
    std::vector<ares_addr_port_node> each;
    for (ares_addr_port_node* at = servers; at != nullptr && each.size() < kNameServersAsked; at = at->next) {
        each.push_back(*at);
        each.back().next = nullptr;
    }
    if (servers != nullptr) ares_free_data(servers);
    if (each.size() <= 1) {
        // One server (or c-ares's own default): the channel as c-ares made it.
        made->servers.push_back(std::move(first));
        return made;
    }
    for (std::size_t i = 0; i < each.size(); ++i) {
        auto path = i == 0 ? std::move(first) : name_server_path_make(name_server_time_ms(pace.timeout_s, i, each.size()));
        if (!path || ares_set_servers_ports(path->channel, &each[i]) != ARES_SUCCESS) return nullptr;
        made->servers.push_back(std::move(path));
    }
    return made;
}

NameServerRoad::NameServerRoad(std::shared_ptr<QuestionBook> book, SystemRoad& system)
    : book_(std::move(book)), system_(system) {}

bool NameServerRoad::ask_locked(const std::shared_ptr<Question>& q) {
    if (!start_locked()) return false;
    q->at_name_server = true;
    inbox_.push_back(q);
    wake();
    return true;
}

bool NameServerRoad::start_locked() {
    if (failed_) return false;
    if (thread_.joinable()) return true;
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
        failed_ = true;
        return false;
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        failed_ = true;
        return false;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        ::close(wake_fd_);
        wake_fd_ = -1;
        failed_ = true;
        return false;
    }
    return true;
}

void NameServerRoad::wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void NameServerRoad::end() {
    std::thread thread;
    {
        std::lock_guard lk(book_->mu);
        wake();
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

void NameServerRoad::send(NameServerChannel& channel, const std::shared_ptr<Question>& q, int attempt,
                          std::size_t server) {
    ares_addrinfo_hints hints{};
    hints.ai_family = q->ask.v4_only ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = q->ask.datagram ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = q->ask.datagram ? IPPROTO_UDP : IPPROTO_TCP;
    ++channel.pending;
    // c-ares may answer at once, from inside the call.
    ares_getaddrinfo(channel.servers[server]->channel, q->ask.host.c_str(), nullptr, &hints, &name_server_answered,
                     new NameServerAsk{this, &channel, q, attempt, server});
}

void NameServerRoad::answered(NameServerAsk* asked, int status, ares_addrinfo* res) {
    std::unique_ptr<NameServerAsk> own(asked);
    --asked->channel->pending;
    const std::shared_ptr<Question>& q = asked->question;
    LookupResult result = std::unexpected(name_server_error(status));
    if (status == ARES_SUCCESS && res != nullptr) result = lookup_found_list(res->nodes, q->port, q->ask.v4_only);
    if (res != nullptr) ares_freeaddrinfo(res);
    const bool next = name_server_next(status);
    const bool more_servers = asked->server + 1 < asked->channel->servers.size();
    const bool more_attempts = asked->attempt < asked->channel->attempts;
    {
        std::lock_guard lk(book_->mu);
        if (next && !book_->ended && !q->waiters.empty() && (more_servers || more_attempts)) {
            // The next server, or the first again for the next attempt, once
            // c-ares is out of its calls.
            if (more_servers) {
                ++asked->server;
            } else {
                asked->server = 0;
                ++asked->attempt;
            }
            ++asked->channel->pending;  // still asked: the channel stays
            again_.push_back(own.release());
            return;
        }
    }
    // The sources after DNS in the hosts order, read off the book's lock (a
    // changed hosts file is read again).
    const HostsStatus dns = result ? HostsStatus::Success : name_server_status(status);
    WalkStep step = WalkStep::Done;
    if (status == ARES_ECANCELLED || status == ARES_EDESTRUCTION) {
        q->walk.last = std::unexpected(lookup_aborted());
    } else if (!hosts_walk_take(q->walk, dns, std::move(result))) {
        step = hosts_walk(q->walk, q->ask, q->port);
    }
    // A further "dns" in the order would hear the same; the system's name
    // service would ask the name servers again, which did not answer in time.
    if (step == WalkStep::NameServer || (step == WalkStep::System && q->walk.last_status == HostsStatus::TryAgain))
        step = WalkStep::Done;
    std::vector<std::shared_ptr<Signal>> woken;
    {
        std::lock_guard lk(book_->mu);
        if (step == WalkStep::System && !book_->ended && !q->waiters.empty()) {
            system_.ask_locked(q, woken);
        } else {
            book_->answer_locked(q, std::move(q->walk.last), woken);
        }
    }
    for (auto& w : woken) w->notify();
}

// Every question side by side in one loop of poll over c-ares's sockets and
// the road's wake-up.
void NameServerRoad::run() {
    pthread_setname_np(pthread_self(), "name server");
    std::vector<std::unique_ptr<NameServerChannel>> channels;  // the last is the one new questions go to
    std::vector<pollfd> fds;
    std::vector<ares_channel> owners;
    for (;;) {
        std::vector<std::shared_ptr<Question>> fresh;
        bool ending = false;
        {
            std::lock_guard lk(book_->mu);
            fresh.swap(inbox_);
            ending = book_->ended;
        }
        if (ending) {
            std::vector<std::shared_ptr<Signal>> woken;
            {
                std::lock_guard lk(book_->mu);
                for (auto& q : fresh) book_->answer_locked(q, std::unexpected(lookup_aborted()), woken);
            }
            for (auto& w : woken) w->notify();
            break;
        }
        for (auto& q : fresh) {
            // A question goes to the channel of the resolv.conf it was asked under.
            if (channels.empty() || !(channels.back()->conf == q->conf)) {
                if (auto made = name_server_channel_make(q->conf)) channels.push_back(std::move(made));
            }
            if (!channels.empty()) {
                send(*channels.back(), q, 1, 0);
                continue;
            }
            // No channel to be had: the system's name service asks.
            std::vector<std::shared_ptr<Signal>> woken;
            {
                std::lock_guard lk(book_->mu);
                system_.ask_locked(q, woken);
            }
            for (auto& w : woken) w->notify();
        }
        // Older channels end once nothing is asked of them.
        for (std::size_t i = 0; i + 1 < channels.size();) {
            if (channels[i]->pending == 0) {
                channels.erase(channels.begin() + std::ptrdiff_t(i));
            } else {
                ++i;
            }
        }
        fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
        owners.assign(1, nullptr);
        int wait_ms = -1;
        for (auto& c : channels) {
            for (auto& path : c->servers) {
                for (const auto& [fd, events] : path->sockets) {
                    fds.push_back(pollfd{fd, events, 0});
                    owners.push_back(path->channel);
                }
                timeval room{};
                if (const timeval* t = ares_timeout(path->channel, nullptr, &room)) {
                    const int ms = int(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
                    wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
                }
            }
        }
        const int n = ::poll(fds.data(), fds.size(), wait_ms);
        if (n < 0 && errno != EINTR) {
            // Nothing sensible to wait on: a short pause, then again.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (fds[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            const short got = fds[i].revents;
            if (got == 0) continue;
            const bool readable = (got & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool writable = (got & POLLOUT) != 0;
            ares_process_fd(owners[i], readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
        }
        // Time-outs.
        for (auto& c : channels)
            for (auto& path : c->servers) ares_process_fd(path->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        // The next servers and attempts, on the channel of their first.
        std::vector<NameServerAsk*> again;
        again.swap(again_);
        for (NameServerAsk* a : again) {
            std::unique_ptr<NameServerAsk> own(a);
            --a->channel->pending;  // counted again by the send
            send(*a->channel, a->question, a->attempt, a->server);
        }
    }
    // The stop: every question still asked is answered operation_aborted
    // (the channels cancel theirs as they go).
    channels.clear();
}

// ==== the questions and their waiters ====

void QuestionBook::answer_locked(const std::shared_ptr<Question>& q, LookupResult result,
                                 std::vector<std::shared_ptr<Signal>>& woken) {
    q->answer = std::move(result);
    if (auto it = open.find(q->ask); it != open.end() && it->second == q) open.erase(it);
    woken.insert(woken.end(), q->waiters.begin(), q->waiters.end());
    q->waiters.clear();
}

std::optional<LookupFound> lookup_found_of(int family, const sockaddr* at, std::size_t length, std::uint16_t port,
                                           bool v4_only) {
    if (family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, at, sizeof in);
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
        return LookupFound{asio::ip::address_v4(bytes), port};
    }
    if (family == AF_INET6 && length >= sizeof(sockaddr_in6) && !v4_only) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, at, sizeof in6);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
        return LookupFound{asio::ip::address_v6(bytes, in6.sin6_scope_id), port};
    }
    return std::nullopt;
}

// The port of `ask.service`: none is 0, a number as it stands, a name from
// the system's list of services.
std::expected<std::uint16_t, error_code> lookup_service_port(const LookupAsk& ask) {
    const std::string& s = ask.service;
    if (s.empty()) return std::uint16_t{0};
    std::uint16_t port = 0;
    const auto [stop, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec == std::errc() && stop == s.data() + s.size()) return port;
    if (ec == std::errc::result_out_of_range) return std::unexpected(error_code(asio::error::service_not_found));
    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> buf{};
    if (::getservbyname_r(s.c_str(), ask.datagram ? "udp" : "tcp", &entry, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr)
        return std::unexpected(error_code(asio::error::service_not_found));
    return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// The process's lookups. It is never destroyed (a lookup may be asked until
// the last moment, from any thread); `end` ends them at the stop.
class Lookups {
public:
    static Lookups& get() {
        static Lookups* const lookups = new Lookups();
        return *lookups;
    }

    // The question `ask` with `wake` among its waiters: the one under way
    // when there is one (asked under the resolv.conf there is now), else a
    // new one, handed to the name server or to the system's name service.
    std::shared_ptr<Question> ask(const LookupAsk& ask, std::uint16_t port, HostsWalk walk, WalkStep step,
                                  std::shared_ptr<Signal> wake) {
        auto q = std::make_shared<Question>();
        q->ask = ask;
        q->port = port;
        q->walk = std::move(walk);
        // A ".local" name goes to the system's name service whole: multicast
        // DNS is found there.
        const bool to_name_server = step == WalkStep::NameServer && !multicast_name(ask.host);
        if (to_name_server) q->conf = lookup_file_stamp(kResolvConfPath);
        std::vector<std::shared_ptr<Signal>> woken;
        {
            std::lock_guard lk(book_->mu);
            if (book_->ended) {
                q->answer = std::unexpected(lookup_aborted());
                return q;
            }
            if (auto it = book_->open.find(ask); it != book_->open.end()) {
                // A question sent to the name servers of an older resolv.conf
                // is left to those who wait for it: this one goes to the new.
                const std::shared_ptr<Question>& open = it->second;
                if (!open->at_name_server || open->conf == q->conf) {
                    open->waiters.push_back(std::move(wake));
                    return open;
                }
                it->second = q;
            } else {
                book_->open.emplace(ask, q);
            }
            q->waiters.push_back(std::move(wake));
            if (to_name_server && name_server_.ask_locked(q)) return q;
            system_.ask_locked(q, woken);
        }
        for (auto& w : woken) w->notify();
        return q;
    }

    std::optional<LookupResult> answer(const std::shared_ptr<Question>& q) {
        std::lock_guard lk(book_->mu);
        return q->answer;
    }

    void leave(const std::shared_ptr<Question>& q, const std::shared_ptr<Signal>& wake) {
        std::lock_guard lk(book_->mu);
        std::erase(q->waiters, wake);
    }

    // The host's stop: every waiter answered operation_aborted at once; the
    // name server's thread is joined, the system's threads are not waited for.
    void end() {
        std::vector<std::shared_ptr<Signal>> woken;
        {
            std::lock_guard lk(book_->mu);
            if (book_->ended) return;
            book_->ended = true;
            system_.end_locked(woken);
        }
        for (auto& w : woken) w->notify();
        name_server_.end();
    }

private:
    Lookups() = default;

    std::shared_ptr<QuestionBook> book_ = std::make_shared<QuestionBook>();
    SystemRoad system_{book_};
    NameServerRoad name_server_{book_, system_};
};

// Takes the waiter off its question and its stop, however the wait ends.
class WaitScope {
public:
    WaitScope(std::shared_ptr<Question> q, std::shared_ptr<Signal> wake, NameLookupStop* stop)
        : q_(std::move(q)), wake_(std::move(wake)), stop_(stop) {}
    ~WaitScope() {
        Lookups::get().leave(q_, wake_);
        if (stop_) stop_->watch(nullptr);
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

private:
    std::shared_ptr<Question> q_;
    std::shared_ptr<Signal> wake_;
    NameLookupStop* stop_;
};

}  // namespace

std::vector<asio::ip::address> hosts_table_find(const HostsTable& table, std::string_view host) {
    const std::string name = ascii_lower(host);
    auto first = std::lower_bound(table.entries.begin(), table.entries.end(), name,
                                  [&table](const HostsTable::Entry& e, const std::string& n) { return table.name_of(e) < n; });
    std::vector<asio::ip::address> found;
    for (auto it = first; it != table.entries.end() && table.name_of(*it) == name; ++it) {
        const asio::ip::address& a = table.addresses[it->address];
        if (std::find(found.begin(), found.end(), a) == found.end()) found.push_back(a);
    }
    return found;
}

NameServerPace name_server_pace_of(std::string_view resolv_conf) {
    NameServerPace pace;
    config_lines(resolv_conf, [&pace](const std::vector<std::string_view>& words) {
        if (words[0] != "options") return;
        for (std::size_t i = 1; i < words.size(); ++i) {
            for (auto [name, into, most] : {std::tuple{std::string_view("timeout:"), &pace.timeout_s, 30},
                                            std::tuple{std::string_view("attempts:"), &pace.attempts, 5}}) {
                if (!words[i].starts_with(name)) continue;
                const std::string_view digits = words[i].substr(name.size());
                int v = 0;
                const auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
                if (ec == std::errc() && stop == digits.data() + digits.size() && v >= 1) *into = std::min(v, most);
            }
        }
    });
    return pace;
}

namespace {

// Takes an action item's text ("NOTFOUND=return", "!UNAVAIL=return", several
// separated by blanks) into `source`; false when a part is not one the
// system's name service knows for names.
bool hosts_actions_take(HostsSource& source, std::string_view items) {
    constexpr std::array<std::string_view, 4> kStatuses{"success", "notfound", "unavail", "tryagain"};
    bool any = false;
    bool ok = true;
    config_lines(items, [&](const std::vector<std::string_view>& words) {
        for (std::string_view item : words) {
            const bool negated = item.starts_with('!');
            if (negated) item.remove_prefix(1);
            const auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                ok = false;
                return;
            }
            const std::string status = ascii_lower(item.substr(0, eq));
            const std::string action = ascii_lower(item.substr(eq + 1));
            const auto at = std::find(kStatuses.begin(), kStatuses.end(), status);
            if (at == kStatuses.end() || (action != "return" && action != "continue")) {
                ok = false;
                return;
            }
            const std::size_t which = std::size_t(at - kStatuses.begin());
            for (std::size_t i = 0; i < kStatuses.size(); ++i)
                if ((i == which) != negated) source.ends[i] = action == "return";
            any = true;
        }
    });
    return ok && any;
}

HostsSource hosts_source_named(std::string_view name) {
    HostsSource source;
    if (name == "files") {
        source.kind = HostsSource::Kind::Files;
    } else if (name == "dns") {
        source.kind = HostsSource::Kind::Dns;
    } else if (name.starts_with("mdns") && name.ends_with("_minimal")) {
        source.kind = HostsSource::Kind::MulticastMinimal;
    }
    return source;
}

}  // namespace

std::vector<HostsSource> hosts_order_of(std::optional<std::string_view> nsswitch_conf) {
    const std::vector<HostsSource> whole_system{HostsSource{}};
    std::optional<std::vector<std::string>> line;  // the words after "hosts:"
    if (nsswitch_conf) {
        config_lines(*nsswitch_conf, [&line](const std::vector<std::string_view>& words) {
            if (line || !words[0].starts_with("hosts:")) return;
            line.emplace();
            if (words[0].size() > 6) line->emplace_back(words[0].substr(6));
            for (std::size_t i = 1; i < words.size(); ++i) line->emplace_back(words[i]);
        });
    }
    // The system's own order when none is written.
    if (!line || line->empty()) return {hosts_source_named("files"), hosts_source_named("dns")};
    std::vector<HostsSource> order;
    std::optional<std::string> items;  // an action item being read, its "[" seen
    for (std::string_view w : *line) {
        if (!items && w.starts_with('[')) {
            items.emplace();
            w.remove_prefix(1);
        }
        if (!items) {
            order.push_back(hosts_source_named(w));
            continue;
        }
        const bool closes = w.ends_with(']');
        if (closes) w.remove_suffix(1);
        *items += ' ';
        *items += w;
        if (!closes) continue;
        if (order.empty() || !hosts_actions_take(order.back(), *items)) return whole_system;
        items.reset();
    }
    if (items || order.empty()) return whole_system;
    return order;
}

void NameLookupStop::stop() {
    std::shared_ptr<Signal> wake;
    {
        std::lock_guard lk(mu_);
        stopped_ = true;
        wake = wake_;
    }
    if (wake) wake->notify();
}

bool NameLookupStop::stopped() {
    std::lock_guard lk(mu_);
    return stopped_;
}

void NameLookupStop::watch(std::shared_ptr<Signal> wake) {
    std::lock_guard lk(mu_);
    wake_ = std::move(wake);
}

asio::awaitable<LookupResult> name_lookup(LookupAsk ask, std::chrono::steady_clock::duration limit,
                                          std::shared_ptr<NameLookupStop> stop) {
    auto port = lookup_service_port(ask);
    if (!port) co_return std::unexpected(port.error());
    ask.service = std::to_string(*port);
    // A numeric address is taken as it stands, even for a stopped waiter.
    if (auto numeric = numeric_answer(ask, *port)) co_return std::move(*numeric);
    if (stop && stop->stopped()) co_return std::unexpected(lookup_aborted());
    // The sources of names in the system's order, those the host reads
    // itself (the hosts file) on the asking thread.
    HostsWalk walk;
    walk.order = hosts_order();
    const WalkStep step = hosts_walk(walk, ask, *port);
    if (step == WalkStep::Done) co_return std::move(walk.last);

    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Signal>();
    if (stop) stop->watch(wake);
    // The limit bounds the whole wait from here: a wait for a free thread
    // and a turn to the system's name service included.
    SignalTimer timer(ex, wake, limit);
    std::shared_ptr<Question> question = Lookups::get().ask(ask, *port, std::move(walk), step, wake);
    WaitScope scope(question, wake, stop.get());
    for (;;) {
        if (auto answer = Lookups::get().answer(question)) co_return std::move(*answer);
        if (stop && stop->stopped()) co_return std::unexpected(lookup_aborted());
        if (timer.fired()) co_return std::unexpected(error_code(asio::error::host_not_found_try_again));
        auto wait_op = wake->wait();
        co_await std::move(wait_op);
    }
}

void name_lookups_end() { Lookups::get().end(); }

}  // namespace morvik::net
