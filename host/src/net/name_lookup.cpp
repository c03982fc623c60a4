#include "net/name_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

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
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"

namespace morvik::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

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

// The question asked of the system, on the calling thread (which it may hold
// for as long as the name server takes).
LookupResult lookup_now(const LookupAsk& ask) {
    addrinfo hints{};
    hints.ai_family = ask.v4_only ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = ask.datagram ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = ask.datagram ? IPPROTO_UDP : IPPROTO_TCP;
    // As Asio asks: addresses of the families this PC has, or any address to
    // listen on.
    hints.ai_flags = ask.passive ? AI_PASSIVE : AI_ADDRCONFIG;
    const char* host = ask.host.empty() ? nullptr : ask.host.c_str();
    const char* service = ask.service.empty() ? nullptr : ask.service.c_str();
    addrinfo* list = nullptr;
    errno = 0;
    const int rc = ::getaddrinfo(host, service, &hints, &list);
    if (rc != 0) return std::unexpected(lookup_error(rc, errno));
    std::vector<LookupFound> out;
    for (const addrinfo* at = list; at != nullptr; at = at->ai_next) {
        if (at->ai_family == AF_INET && at->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in in{};
            std::memcpy(&in, at->ai_addr, sizeof in);
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
            out.push_back(LookupFound{asio::ip::address_v4(bytes), ntohs(in.sin_port)});
        } else if (at->ai_family == AF_INET6 && at->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, at->ai_addr, sizeof in6);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
            out.push_back(LookupFound{asio::ip::address_v6(bytes, in6.sin6_scope_id), ntohs(in6.sin6_port)});
        }
    }
    ::freeaddrinfo(list);
    if (out.empty()) return std::unexpected(error_code(asio::error::host_not_found));
    return out;
}

// A numeric address with a numeric port, as it stands; none otherwise.
std::optional<LookupResult> numeric_found(const LookupAsk& ask) {
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(ask.host, ec);
    if (ec || (ask.v4_only && !address.is_v4())) return std::nullopt;
    std::uint16_t port = 0;
    const char* end = ask.service.data() + ask.service.size();
    const auto [stop, pec] = std::from_chars(ask.service.data(), end, port);
    if (ask.service.empty() || pec != std::errc() || stop != end) return std::nullopt;
    return LookupResult(std::vector<LookupFound>{LookupFound{address, port}});
}

// One question under way or waiting for a thread, with the wake-ups of those
// who wait for it. Its members are the service's, under its lock.
struct Question {
    LookupAsk ask;
    std::optional<LookupResult> answer;
    std::vector<std::shared_ptr<Signal>> waiters;
};

// The process's lookups. It is never destroyed: a thread may still be held
// by a silent name server when the program ends, and it holds nothing of the
// host's (the question and the waiters' wake-ups are its own), so nobody
// waits for it and it goes with the process.
class Lookups {
public:
    static Lookups& get() {
        static Lookups* const lookups = new Lookups();
        return *lookups;
    }

    // The question `ask` with `wake` among its waiters: the one under way
    // when there is one, else a new one, started at once when a thread is free.
    std::shared_ptr<Question> ask(const LookupAsk& ask, std::shared_ptr<Signal> wake) {
        std::shared_ptr<Question> failed;
        std::shared_ptr<Question> q;
        {
            std::lock_guard lk(mu_);
            reap_locked();
            if (auto it = open_.find(ask); it != open_.end()) {
                it->second->waiters.push_back(std::move(wake));
                return it->second;
            }
            q = std::make_shared<Question>();
            q->ask = ask;
            q->waiters.push_back(std::move(wake));
            open_.emplace(ask, q);
            if (running_ >= kNameLookupThreads) {
                queued_.push_back(q);
                return q;
            }
            try {
                threads_.emplace_back([this, q] { run(q); });
                ++running_;
                return q;
            } catch (const std::system_error&) {
                // No thread to be had now: the question waits for a running
                // one, or fails when there is none.
                if (running_ > 0) {
                    queued_.push_back(q);
                    return q;
                }
                q->answer = std::unexpected(error_code(asio::error::try_again));
                open_.erase(ask);
                failed = q;
            }
        }
        for (auto& w : failed->waiters) w->notify();
        return failed;
    }

    std::optional<LookupResult> answer(const std::shared_ptr<Question>& q) {
        std::lock_guard lk(mu_);
        return q->answer;
    }

    void leave(const std::shared_ptr<Question>& q, const std::shared_ptr<Signal>& wake) {
        std::lock_guard lk(mu_);
        std::erase(q->waiters, wake);
    }

private:
    Lookups() = default;

    void run(std::shared_ptr<Question> q) {
        pthread_setname_np(pthread_self(), "name lookup");
        while (q) {
            LookupResult result = lookup_now(q->ask);
            std::vector<std::shared_ptr<Signal>> wake;
            {
                std::lock_guard lk(mu_);
                q->answer = std::move(result);
                if (auto it = open_.find(q->ask); it != open_.end() && it->second == q) open_.erase(it);
                wake = std::move(q->waiters);
                q = next_locked();
                if (!q) {
                    --running_;
                    ended_.push_back(std::this_thread::get_id());
                }
            }
            for (auto& w : wake) w->notify();
        }
    }

    // The next waiting question someone still waits for; those nobody waits
    // for any more are dropped unasked.
    std::shared_ptr<Question> next_locked() {
        while (!queued_.empty()) {
            std::shared_ptr<Question> q = std::move(queued_.front());
            queued_.pop_front();
            if (!q->waiters.empty()) return q;
            if (auto it = open_.find(q->ask); it != open_.end() && it->second == q) open_.erase(it);
        }
        return nullptr;
    }

    // Joins the threads that have ended (each is past its last use of the
    // lock, or about to be).
    void reap_locked() {
        for (const std::thread::id& id : ended_) {
            for (auto it = threads_.begin(); it != threads_.end(); ++it) {
                if (it->get_id() != id) continue;
                it->join();
                threads_.erase(it);
                break;
            }
        }
        ended_.clear();
    }

    std::mutex mu_;
    std::map<LookupAsk, std::shared_ptr<Question>> open_;  // asked and not answered yet
    std::deque<std::shared_ptr<Question>> queued_;         // waiting for a thread
    std::list<std::thread> threads_;
    std::vector<std::thread::id> ended_;
    std::size_t running_ = 0;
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
    if (auto quick = numeric_found(ask)) co_return std::move(*quick);
    if (stop && stop->stopped()) co_return std::unexpected(error_code(asio::error::operation_aborted));
    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Signal>();
    if (stop) stop->watch(wake);
    std::shared_ptr<Question> question = Lookups::get().ask(ask, wake);
    WaitScope scope(question, wake, stop.get());
    SignalTimer timer(ex, wake, limit);
    for (;;) {
        if (auto answer = Lookups::get().answer(question)) co_return std::move(*answer);
        if (stop && stop->stopped()) co_return std::unexpected(error_code(asio::error::operation_aborted));
        if (timer.fired()) co_return std::unexpected(error_code(asio::error::host_not_found_try_again));
        auto wait_op = wake->wait();
        co_await std::move(wait_op);
    }
}

}  // namespace morvik::net
