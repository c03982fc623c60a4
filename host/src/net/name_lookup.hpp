#pragma once
// Looking names up side by side. Asio's resolver runs every lookup of one
// run time on a single background thread, one after another, so a name the
// name server is slow to answer (seconds per question) held every lookup
// behind it: a peer at "localhost" then looked dead. Here each question has
// a thread of its own (up to `kNameLookupThreads` at once; the same question
// asked again while it is under way joins it rather than taking another),
// and each waiter has its own time limit and can be stopped, so one name's
// slow lookup never delays another's. Transport units only.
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
// Lookups that run at once; a further one waits for a free thread. Far above
// the distinct names a deck's peers and web values ask for together.
inline constexpr std::size_t kNameLookupThreads = 64;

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

// The addresses of `ask`, in the order the system gives them, or why there
// are none. A numeric address with a numeric port is taken as it stands. Past
// `limit` the waiter gets host_not_found_try_again, as from a name server
// that did not answer in time; once `stop` is stopped, operation_aborted.
boost::asio::awaitable<LookupResult> name_lookup(LookupAsk ask,
                                                 std::chrono::steady_clock::duration limit = kNameLookupLimit,
                                                 std::shared_ptr<NameLookupStop> stop = nullptr);

}  // namespace morvik::net
