#include "net/name_lookup.hpp"

#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"

namespace morvik::net {

namespace asio = boost::asio;
using boost::system::error_code;
using LookupClock = std::chrono::steady_clock;

namespace {

constexpr const char* kHostsPath = "/etc/hosts";
constexpr const char* kResolvConfPath = "/etc/resolv.conf";
constexpr const char* kNsswitchPath = "/etc/nsswitch.conf";
constexpr std::size_t kNsswitchMost = 64 * 1024;
constexpr std::size_t kResolvConfMost = 64 * 1024;

error_code lookup_aborted() { return asio::error::operation_aborted; }

// The error codes Asio's own resolver gives for each answer of getaddrinfo,
// so callers' texts stay the same.
error_code lookup_error(int code, int saved_errno) {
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

// The same codes for c-ares's answers, as getaddrinfo gives them for the
// same name server's answer.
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

LookupResult lookup_found_at(const std::vector<asio::ip::address>& addresses, const LookupAsk& ask, std::uint16_t port) {
    std::vector<LookupFound> out;
    for (const asio::ip::address& a : addresses)
        if (!ask.v4_only || a.is_v4()) out.push_back(LookupFound{a, port});
    if (out.empty()) return std::unexpected(error_code(asio::error::host_not_found));
    return out;
}

// What identifies one version of a file: a file replaced or rewritten is
// read again.
struct LookupFileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t mtime_ns = -1;
    bool operator==(const LookupFileStamp&) const = default;
};

LookupFileStamp lookup_file_stamp(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return {};
    return LookupFileStamp{st.st_dev, st.st_ino, st.st_size,
                     std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The hosts file's names, read again only when the file changed. `whole` is
// false when the file could not be read in full (past `kHostsFileMost`, or
// unreadable): a name it does not give may still be in it.
struct HostsTable {
    LookupFileStamp stamp;
    bool read = false;
    bool whole = true;
    std::unordered_map<std::string, std::vector<asio::ip::address>> names;
};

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

void hosts_parse(std::string_view text, HostsTable& table) {
    config_lines(text, [&table](const std::vector<std::string_view>& words) {
        if (words.size() < 2) return;
        error_code ec;
        const asio::ip::address address = asio::ip::make_address(words[0], ec);
        if (ec) return;
        for (std::size_t i = 1; i < words.size(); ++i) {
            std::vector<asio::ip::address>& list = table.names[ascii_lower(words[i])];
            if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
        }
    });
}

// The addresses the hosts file gives `host` (none when it gives none), and
// whether it was read whole.
std::pair<std::optional<std::vector<asio::ip::address>>, bool> hosts_lookup(const std::string& host) {
    static std::mutex mu;
    static HostsTable table;
    const LookupFileStamp stamp = lookup_file_stamp(kHostsPath);
    std::lock_guard lk(mu);
    if (!table.read || !(table.stamp == stamp)) {
        table = HostsTable{};
        table.read = true;
        table.stamp = stamp;
        auto text = read_file(kHostsPath, kHostsFileMost);
        if (text) hosts_parse(*text, table);
        else table.whole = text.error() == std::errc::no_such_file_or_directory;
    }
    auto it = table.names.find(ascii_lower(host));
    if (it == table.names.end()) return {std::nullopt, table.whole};
    return {it->second, table.whole};
}

// Whether the system's name service has sources of names besides the hosts
// file, DNS and multicast DNS's ".local" names (the "hosts:" line of
// nsswitch.conf: "myhostname", "wins", "mdns4" for every name…): a name the
// name server says does not exist may still be found there.
bool system_knows_more() {
    static std::mutex mu;
    static std::optional<std::pair<LookupFileStamp, bool>> known;
    const LookupFileStamp stamp = lookup_file_stamp(kNsswitchPath);
    std::lock_guard lk(mu);
    if (known && known->first == stamp) return known->second;
    bool more = false;
    if (auto text = read_file(kNsswitchPath, kNsswitchMost)) {
        config_lines(*text, [&more](const std::vector<std::string_view>& words) {
            if (words[0] != "hosts:") return;
            bool in_action = false;  // "[NOTFOUND=return]" and the like
            for (std::size_t i = 1; i < words.size(); ++i) {
                const std::string_view w = words[i];
                if (w.starts_with('[')) in_action = true;
                if (in_action) {
                    if (w.ends_with(']')) in_action = false;
                    continue;
                }
                if (w != "files" && w != "dns" && !(w.starts_with("mdns") && w.ends_with("_minimal"))) more = true;
            }
        });
    } else if (text.error() != std::errc::no_such_file_or_directory) {
        more = true;
    }
    known = std::pair{stamp, more};
    return more;
}

// How long the name server is given per question and how often it is asked,
// from resolv.conf's "options timeout:N attempts:N" as the system's resolver
// reads them (its defaults 5 s and 2, its caps 30 s and 5): this c-ares reads
// only its own option names there.
struct NameServerPace {
    int timeout_s = 5;
    int attempts = 2;
};

NameServerPace name_server_pace() {
    NameServerPace pace;
    auto text = read_file(kResolvConfPath, kResolvConfMost);
    if (!text) return pace;
    config_lines(*text, [&pace](const std::vector<std::string_view>& words) {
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

// A name only multicast DNS answers, through the system's name service.
bool multicast_name(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    return host.size() > 6 && ascii_lower(host.substr(host.size() - 6)) == ".local";
}

// The answer without asking anyone: a numeric address, an empty host,
// "localhost", a name of the hosts file. `hosts_partial` is set when the
// hosts file was not read whole, so a name it does not give may still be there.
std::optional<LookupResult> local_answer(const LookupAsk& ask, std::uint16_t port, bool& hosts_partial) {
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
    auto [listed, whole] = hosts_lookup(ask.host);
    hosts_partial = !whole;
    if (listed) {
        LookupResult r = lookup_found_at(*listed, ask, port);
        if (r) return r;
    }
    if (ascii_lower(ask.host) == "localhost")
        return lookup_found_at({asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()}, ask, port);
    return std::nullopt;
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
    if (rc != 0) return std::unexpected(lookup_error(rc, errno));
    std::vector<LookupFound> out;
    for (const addrinfo* at = list; at != nullptr; at = at->ai_next) {
        if (at->ai_family == AF_INET && at->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in in{};
            std::memcpy(&in, at->ai_addr, sizeof in);
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
            out.push_back(LookupFound{asio::ip::address_v4(bytes), port});
        } else if (at->ai_family == AF_INET6 && at->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, at->ai_addr, sizeof in6);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
            out.push_back(LookupFound{asio::ip::address_v6(bytes, in6.sin6_scope_id), port});
        }
    }
    ::freeaddrinfo(list);
    if (out.empty()) return std::unexpected(error_code(asio::error::host_not_found));
    return out;
}

// One question under way or waiting for a thread, with the wake-ups of those
// who wait for it. Its members are the service's, under its lock.
struct Question {
    LookupAsk ask;  // its service a port number
    std::uint16_t port = 0;
    bool system_after = false;  // asked of the system's name service if the name server knows no such name
    std::optional<LookupResult> answer;
    std::optional<LookupClock::time_point> began;  // none while it waits for a thread
    std::vector<std::shared_ptr<Signal>> waiters;
};

// A c-ares channel of the name server's thread, made from one version of
// resolv.conf: when the file changes, new questions go to a new channel and
// the old one ends once its last question is answered.
struct NameServerChannel {
    ares_channel channel = nullptr;
    LookupFileStamp conf;
    std::map<ares_socket_t, short> sockets;  // poll events c-ares waits for
    std::size_t pending = 0;
};

class Lookups;

// A question handed to c-ares, until its answer comes back.
struct NameServerAsk {
    Lookups* lookups;
    NameServerChannel* channel;
    std::shared_ptr<Question> question;
};

// The process's lookups. It is never destroyed (a lookup may be asked until
// the last moment, from any thread); `end` ends its threads at the stop.
class Lookups {
public:
    static Lookups& get() {
        static Lookups* const lookups = new Lookups();
        return *lookups;
    }

    // The question `ask` with `wake` among its waiters: the one under way
    // when there is one, else a new one, handed to the name server or to the
    // system's name service.
    std::shared_ptr<Question> ask(const LookupAsk& ask, std::uint16_t port, bool hosts_partial,
                                  std::shared_ptr<Signal> wake) {
        std::vector<std::shared_ptr<Signal>> woken;
        auto q = std::make_shared<Question>();
        q->ask = ask;
        q->port = port;
        q->system_after = hosts_partial || system_knows_more();
        {
            std::lock_guard lk(mu_);
            if (ended_) {
                q->answer = std::unexpected(lookup_aborted());
                return q;
            }
            reap_locked();
            if (auto it = open_.find(ask); it != open_.end()) {
                it->second->waiters.push_back(std::move(wake));
                return it->second;
            }
            q->waiters.push_back(std::move(wake));
            open_.emplace(ask, q);
            if (!multicast_name(ask.host) && name_server_start_locked()) {
                q->began = LookupClock::now();
                name_server_inbox_.push_back(q);
                name_server_wake();
                return q;
            }
            system_enqueue_locked(q, woken);
        }
        for (auto& w : woken) w->notify();
        return q;
    }

    struct Seen {
        std::optional<LookupResult> answer;
        std::optional<LookupClock::time_point> began;
    };
    Seen look(const std::shared_ptr<Question>& q) {
        std::lock_guard lk(mu_);
        return Seen{q->answer, q->began};
    }

    void leave(const std::shared_ptr<Question>& q, const std::shared_ptr<Signal>& wake) {
        std::lock_guard lk(mu_);
        std::erase(q->waiters, wake);
    }

    void end() {
        std::vector<std::shared_ptr<Signal>> woken;
        std::thread name_server;
        std::list<std::thread> system;
        {
            std::lock_guard lk(mu_);
            if (ended_) return;
            ended_ = true;
            for (auto& q : system_queue_) answer_locked(q, std::unexpected(lookup_aborted()), woken);
            system_queue_.clear();
            name_server_wake();
            name_server = std::move(name_server_thread_);
            system = std::move(system_threads_);
            system_threads_.clear();
            system_ended_.clear();
        }
        for (auto& w : woken) w->notify();
        if (name_server.joinable()) name_server.join();
        for (std::thread& t : system) t.join();
    }

    // c-ares's answer to one question (on the name server's thread).
    void name_server_answer(NameServerAsk* asked, int status, ares_addrinfo* res) {
        std::unique_ptr<NameServerAsk> own(asked);
        --asked->channel->pending;
        const std::shared_ptr<Question>& q = asked->question;
        LookupResult result = std::unexpected(name_server_error(status));
        if (status == ARES_SUCCESS && res != nullptr) {
            std::vector<LookupFound> out;
            for (const ares_addrinfo_node* at = res->nodes; at != nullptr; at = at->ai_next) {
                if (at->ai_family == AF_INET && at->ai_addrlen >= sizeof(sockaddr_in)) {
                    sockaddr_in in{};
                    std::memcpy(&in, at->ai_addr, sizeof in);
                    asio::ip::address_v4::bytes_type bytes;
                    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
                    out.push_back(LookupFound{asio::ip::address_v4(bytes), q->port});
                } else if (at->ai_family == AF_INET6 && at->ai_addrlen >= sizeof(sockaddr_in6) && !q->ask.v4_only) {
                    sockaddr_in6 in6{};
                    std::memcpy(&in6, at->ai_addr, sizeof in6);
                    asio::ip::address_v6::bytes_type bytes;
                    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
                    out.push_back(LookupFound{asio::ip::address_v6(bytes, in6.sin6_scope_id), q->port});
                }
            }
            if (out.empty()) result = std::unexpected(error_code(asio::error::host_not_found));
            else result = std::move(out);
        }
        if (res != nullptr) ares_freeaddrinfo(res);
        const bool unknown = status == ARES_ENOTFOUND || status == ARES_ENODATA;
        std::vector<std::shared_ptr<Signal>> woken;
        {
            std::lock_guard lk(mu_);
            if (unknown && q->system_after && !ended_ && !q->waiters.empty()) {
                // The system's name service may know it: a new lookup, whose
                // waiters' limits start again when it begins.
                q->began.reset();
                system_enqueue_locked(q, woken);
                woken.insert(woken.end(), q->waiters.begin(), q->waiters.end());
            } else {
                answer_locked(q, std::move(result), woken);
            }
        }
        for (auto& w : woken) w->notify();
    }

private:
    Lookups() = default;

    // Sets the answer, takes the question out of those open and hands back
    // its waiters to wake (after the lock).
    void answer_locked(const std::shared_ptr<Question>& q, LookupResult result,
                       std::vector<std::shared_ptr<Signal>>& woken) {
        q->answer = std::move(result);
        if (auto it = open_.find(q->ask); it != open_.end() && it->second == q) open_.erase(it);
        woken.insert(woken.end(), q->waiters.begin(), q->waiters.end());
        q->waiters.clear();
    }

    // ---- the system's name service ----

    void system_enqueue_locked(const std::shared_ptr<Question>& q, std::vector<std::shared_ptr<Signal>>& woken) {
        if (ended_) {
            answer_locked(q, std::unexpected(lookup_aborted()), woken);
            return;
        }
        if (system_running_ >= kSystemLookupThreads) {
            system_queue_.push_back(q);
            return;
        }
        try {
            q->began = LookupClock::now();
            system_threads_.emplace_back([this, q] { system_run(q); });
            ++system_running_;
        } catch (const std::system_error&) {
            // No thread to be had now: the question waits for a running
            // one, or fails when there is none.
            q->began.reset();
            if (system_running_ > 0) system_queue_.push_back(q);
            else answer_locked(q, std::unexpected(error_code(asio::error::try_again)), woken);
        }
    }

    void system_run(std::shared_ptr<Question> q) {
        pthread_setname_np(pthread_self(), "name lookup");
        while (q) {
            LookupResult result = system_lookup(q->ask, q->port);
            std::vector<std::shared_ptr<Signal>> woken;
            {
                std::lock_guard lk(mu_);
                answer_locked(q, std::move(result), woken);
                q = ended_ ? nullptr : system_next_locked();
                if (q) {
                    // Its waiters' limits start now.
                    q->began = LookupClock::now();
                    woken.insert(woken.end(), q->waiters.begin(), q->waiters.end());
                } else {
                    --system_running_;
                    if (!ended_) system_ended_.push_back(std::this_thread::get_id());
                }
            }
            for (auto& w : woken) w->notify();
        }
    }

    // The next waiting question someone still waits for; those nobody waits
    // for any more are dropped unasked.
    std::shared_ptr<Question> system_next_locked() {
        while (!system_queue_.empty()) {
            std::shared_ptr<Question> q = std::move(system_queue_.front());
            system_queue_.pop_front();
            if (!q->waiters.empty()) return q;
            if (auto it = open_.find(q->ask); it != open_.end() && it->second == q) open_.erase(it);
        }
        return nullptr;
    }

    // Joins the threads that have ended (each is past its last use of the
    // lock, or about to be).
    void reap_locked() {
        for (const std::thread::id& id : system_ended_) {
            for (auto it = system_threads_.begin(); it != system_threads_.end(); ++it) {
                if (it->get_id() != id) continue;
                it->join();
                system_threads_.erase(it);
                break;
            }
        }
        system_ended_.clear();
    }

    // ---- the name server ----

    // Starts the name server's thread the first time; false when it cannot
    // run (the question then goes to the system's name service).
    bool name_server_start_locked() {
        if (name_server_failed_) return false;
        if (name_server_thread_.joinable()) return true;
        if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
            name_server_failed_ = true;
            return false;
        }
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
            name_server_failed_ = true;
            return false;
        }
        try {
            name_server_thread_ = std::thread([this] { name_server_run(); });
        } catch (const std::system_error&) {
            ::close(wake_fd_);
            wake_fd_ = -1;
            name_server_failed_ = true;
            return false;
        }
        return true;
    }

    void name_server_wake() {
        if (wake_fd_ < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }

    static void socket_state(void* data, ares_socket_t fd, int readable, int writable) {
        auto* channel = static_cast<NameServerChannel*>(data);
        if (!readable && !writable) {
            channel->sockets.erase(fd);
            return;
        }
        channel->sockets[fd] = short((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
    }

    static void answered(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
        auto* asked = static_cast<NameServerAsk*>(arg);
        asked->lookups->name_server_answer(asked, status, res);
    }

    // A channel made from resolv.conf as it is now; none when c-ares cannot
    // make one. The hosts file was read already, so c-ares asks DNS only.
    static std::unique_ptr<NameServerChannel> channel_make(const LookupFileStamp& conf) {
        auto made = std::make_unique<NameServerChannel>();
        made->conf = conf;
        ares_options options{};
        char lookups[] = "b";
        options.lookups = lookups;
        options.sock_state_cb = &Lookups::socket_state;
        options.sock_state_cb_data = made.get();
        const NameServerPace pace = name_server_pace();
        options.timeout = pace.timeout_s * 1000;
        options.tries = pace.attempts;
        const int mask = ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
        if (ares_init_options(&made->channel, &options, mask) != ARES_SUCCESS) return nullptr;
        return made;
    }

    void name_server_ask(NameServerChannel& channel, const std::shared_ptr<Question>& q) {
        ares_addrinfo_hints hints{};
        hints.ai_family = q->ask.v4_only ? AF_INET : AF_UNSPEC;
        hints.ai_socktype = q->ask.datagram ? SOCK_DGRAM : SOCK_STREAM;
        hints.ai_protocol = q->ask.datagram ? IPPROTO_UDP : IPPROTO_TCP;
        ++channel.pending;
        // c-ares may answer at once, from inside the call.
        ares_getaddrinfo(channel.channel, q->ask.host.c_str(), nullptr, &hints, &Lookups::answered,
                         new NameServerAsk{this, &channel, q});
    }

    // The name server's thread: every question side by side in one loop of
    // poll over c-ares's sockets and its wake-up.
    void name_server_run() {
        pthread_setname_np(pthread_self(), "name server");
        std::vector<std::unique_ptr<NameServerChannel>> channels;  // the last is the one new questions go to
        std::vector<pollfd> fds;
        std::vector<NameServerChannel*> owners;
        for (;;) {
            std::vector<std::shared_ptr<Question>> fresh;
            bool ending = false;
            {
                std::lock_guard lk(mu_);
                fresh.swap(name_server_inbox_);
                ending = ended_;
            }
            if (ending) {
                std::vector<std::shared_ptr<Signal>> woken;
                {
                    std::lock_guard lk(mu_);
                    for (auto& q : fresh) answer_locked(q, std::unexpected(lookup_aborted()), woken);
                }
                for (auto& w : woken) w->notify();
                break;
            }
            if (!fresh.empty()) {
                const LookupFileStamp conf = lookup_file_stamp(kResolvConfPath);
                if (channels.empty() || !(channels.back()->conf == conf)) {
                    if (auto made = channel_make(conf)) channels.push_back(std::move(made));
                }
                for (auto& q : fresh) {
                    if (!channels.empty()) {
                        name_server_ask(*channels.back(), q);
                        continue;
                    }
                    // No channel to be had: the system's name service asks.
                    std::vector<std::shared_ptr<Signal>> woken;
                    {
                        std::lock_guard lk(mu_);
                        q->began.reset();
                        system_enqueue_locked(q, woken);
                        woken.insert(woken.end(), q->waiters.begin(), q->waiters.end());
                    }
                    for (auto& w : woken) w->notify();
                }
            }
            // Older channels end once nothing is asked of them.
            for (std::size_t i = 0; i + 1 < channels.size();) {
                if (channels[i]->pending == 0) {
                    ares_destroy(channels[i]->channel);
                    channels.erase(channels.begin() + std::ptrdiff_t(i));
                } else {
                    ++i;
                }
            }
            fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
            owners.assign(1, nullptr);
            int wait_ms = -1;
            for (auto& c : channels) {
                for (const auto& [fd, events] : c->sockets) {
                    fds.push_back(pollfd{fd, events, 0});
                    owners.push_back(c.get());
                }
                timeval room{};
                if (const timeval* t = ares_timeout(c->channel, nullptr, &room)) {
                    const int ms = int(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
                    wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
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
                ares_process_fd(owners[i]->channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                                writable ? fds[i].fd : ARES_SOCKET_BAD);
            }
            // Time-outs and retries.
            for (auto& c : channels) ares_process_fd(c->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        }
        // The stop: every question still asked is answered operation_aborted.
        for (auto& c : channels) {
            ares_cancel(c->channel);
            ares_destroy(c->channel);
        }
    }

    std::mutex mu_;
    bool ended_ = false;
    std::map<LookupAsk, std::shared_ptr<Question>> open_;  // asked and not answered yet
    // The system's name service.
    std::deque<std::shared_ptr<Question>> system_queue_;  // waiting for a thread
    std::list<std::thread> system_threads_;
    std::vector<std::thread::id> system_ended_;
    std::size_t system_running_ = 0;
    // The name server.
    bool name_server_failed_ = false;
    int wake_fd_ = -1;
    std::thread name_server_thread_;
    std::vector<std::shared_ptr<Question>> name_server_inbox_;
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
    error_code numeric_ec;
    asio::ip::make_address(ask.host, numeric_ec);
    // A numeric address is taken as it stands, even for a stopped waiter.
    if (numeric_ec && stop && stop->stopped()) co_return std::unexpected(lookup_aborted());
    bool hosts_partial = false;
    if (auto local = local_answer(ask, *port, hosts_partial)) co_return std::move(*local);

    auto ex = co_await asio::this_coro::executor;
    const auto asked = LookupClock::now();
    auto wake = std::make_shared<Signal>();
    if (stop) stop->watch(wake);
    std::shared_ptr<Question> question = Lookups::get().ask(ask, *port, hosts_partial, wake);
    WaitScope scope(question, wake, stop.get());
    // The limit runs from when the lookup began (or this waiter came, if
    // later); a lookup waiting for a thread has not begun.
    std::optional<SignalTimer> timer;
    std::optional<LookupClock::time_point> timed_from;
    for (;;) {
        Lookups::Seen seen = Lookups::get().look(question);
        if (seen.answer) co_return std::move(*seen.answer);
        if (stop && stop->stopped()) co_return std::unexpected(lookup_aborted());
        if (seen.began != timed_from) {
            timed_from = seen.began;
            timer.reset();
            if (seen.began) timer.emplace(ex, wake, std::max(*seen.began, asked) + limit - LookupClock::now());
        }
        if (timer && timer->fired()) co_return std::unexpected(error_code(asio::error::host_not_found_try_again));
        auto wait_op = wake->wait();
        co_await std::move(wait_op);
    }
}

void name_lookups_end() { Lookups::get().end(); }

}  // namespace morvik::net
