#pragma once
// Looking names up side by side, so that one name's slow lookup never delays
// another's. Three roads, by the name:
//  - answered at once, on the asking thread: a numeric address, "localhost",
//    an empty host (every address, or loopback) and any name in the hosts
//    file (read by us, capped, again only when it changed);
//  - the name server's (most names): asked by c-ares from one thread of its
//    own, every question side by side in one event loop, so a name the name
//    server never answers holds a socket's question, not a thread;
//  - the system's name service (getaddrinfo on a few threads of their own),
//    for what only it answers: ".local" names (multicast DNS, as Home
//    Assistant's "homeassistant.local"), and names the name server says do not
//    exist when the system has further sources of names than the hosts file
//    and DNS. A question waiting there for a free thread has not begun: its
//    waiters' limits start when it does.
// The same question asked again while it is under way joins it, and each
// waiter has its own time limit and can be stopped. `name_lookups_end`, at
// the host's stop, ends them all and joins every thread. Transport units only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace morvik {
class Signal;
}

namespace morvik::net {

// One question: the addresses of `host` for `service` (a port number or a
// service name), for a stream (TCP) or datagram (UDP) socket.
struct LookupAsk {
    std::string host;
    std::string service;
    bool datagram = false;  // UDP's addresses rather than TCP's
    bool v4_only = false;   // IPv4 addresses only
    bool passive = false;   // addresses to listen on (an empty host: every address)
    auto operator<=>(const LookupAsk&) const = default;
};

struct LookupFound {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
};

using LookupResult = std::expected<std::vector<LookupFound>, boost::system::error_code>;

// A waiter's own limit when its caller names none.
inline constexpr std::chrono::seconds kNameLookupLimit{10};
// The system's name service's lookups that run at once; a further one waits
// for a free thread (its waiters' limits not yet running). Only ".local"
// names and names the name server does not know go there.
inline constexpr std::size_t kSystemLookupThreads = 8;
// The most of the hosts file read; past it, names the file does not give
// are asked of the system's name service too (which reads it whole).
inline constexpr std::size_t kHostsFileMost = 1024 * 1024;

// Stops a lookup's wait from any thread: the waiter returns operation_aborted
// at once (the question itself runs on and its answer is dropped).
class NameLookupStop {
public:
    void stop();
    bool stopped();
    // The waiter's wake-up, notified by `stop` (none: no waiter now).
    void watch(std::shared_ptr<Signal> wake);

private:
    std::mutex mu_;
    bool stopped_ = false;
    std::shared_ptr<Signal> wake_;
};

// The addresses of `ask`, in the order the source gives them, or why there
// are none. Past `limit` from when its lookup began the waiter gets
// host_not_found_try_again, as from a name server that did not answer in
// time; once `stop` is stopped, or the lookups ended, operation_aborted.
boost::asio::awaitable<LookupResult> name_lookup(LookupAsk ask,
                                                 std::chrono::steady_clock::duration limit = kNameLookupLimit,
                                                 std::shared_ptr<NameLookupStop> stop = nullptr);

// The host's stop: every lookup waited for is answered operation_aborted
// (so is any asked later), the name server's questions are cancelled and its
// thread joined, and each thread of the system's name service is joined once
// its call returns (the stop's deadline names one that does not).
void name_lookups_end();

}  // namespace morvik::net
