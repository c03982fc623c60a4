#pragma once
// Looking names up as this PC's own programs do, and side by side, so that
// one name's slow lookup never delays another's. The sources of names are
// asked in the order of nsswitch.conf's "hosts:" line, each outcome taken as
// the line says ("[NOTFOUND=return]"), on three roads:
//  - answered at once, on the asking thread: a numeric address, an empty
//    host (every address, or loopback), and the hosts file ("files"), every
//    name in it whatever its size (read by us, again only when it changed),
//    "localhost" too where the file forgets it;
//  - the name server's ("dns"): asked by c-ares from one thread of its own,
//    every question side by side in one event loop, so a name the name
//    server never answers holds a socket's question, not a thread; each
//    question on the name servers of resolv.conf as it was when asked, each
//    server given the time the system's resolver gives it;
//  - the system's name service (getaddrinfo on threads of their own), for
//    what only it answers: ".local" names (multicast DNS, as Home Assistant's
//    "homeassistant.local"), and names the host's own sources do not end
//    where the line names further sources (myhostname, …). Each question
//    asked has a thread of its own, so a name that never answers holds only
//    its own.
// The same question asked again while it is under way joins it (unless
// resolv.conf changed since: then it is asked anew), and each waiter has its
// own time limit, from when it asked to its answer, and can be stopped.
// `name_lookups_end`, at the host's stop, answers every waiter at once.
// Transport units only.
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
// The system's name service's lookups that run at once, each on a thread of
// its own: far more names than a deck polls, so a name that never answers
// (an offline device's ".local" name, asked again at every poll) holds no
// thread another name needs. Past it a further one waits for a free thread
// (its waiters' limits running), only so that a runaway cannot start
// threads without end.
inline constexpr std::size_t kSystemLookupThreads = 128;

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
// are none. Past `limit` from the call, however the lookup went (a wait for
// a free thread, a turn to the system's name service), the waiter gets
// host_not_found_try_again, as from a name server that did not answer in
// time; once `stop` is stopped, or the lookups ended, operation_aborted.
boost::asio::awaitable<LookupResult> name_lookup(LookupAsk ask,
                                                 std::chrono::steady_clock::duration limit = kNameLookupLimit,
                                                 std::shared_ptr<NameLookupStop> stop = nullptr);

// The host's stop: every lookup waited for is answered operation_aborted at
// once (so is any asked later) and the name server's questions are cancelled
// and its thread joined. A thread of the system's name service still in its
// call (which cannot be cancelled) is not waited for: it owns what it
// touches and wakes nobody once its call returns.
void name_lookups_end();

}  // namespace morvik::net
