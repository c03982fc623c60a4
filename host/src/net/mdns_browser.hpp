#pragma once
// The host's own mDNS browser: one UDP socket on a port of its own and a
// thread that asks the group for the browsed types (one-shot queries, which
// responders answer straight back to the asking port, so no system daemon
// and no shared port 5353 are needed), follows pointer, service, text and
// address records until a service resolves, and queues one event per
// resolved service and browse.
#include <chrono>

#include "platform/mdns_browser.hpp"

namespace morvik {

struct MdnsQueryPace {
    // The first repeat of a browse's question; each later one waits twice as
    // long, up to `longest`.
    std::chrono::milliseconds first = std::chrono::seconds(1);
    std::chrono::milliseconds longest = std::chrono::minutes(60);
};

// Error: the socket's, when it cannot be opened or bound.
Result<std::unique_ptr<MdnsBrowser>> mdns_browser_start(const MdnsBrowserPlace& place, MdnsQueryPace pace = {});

}  // namespace morvik
