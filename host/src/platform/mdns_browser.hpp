#pragma once
// Browsing the local network for DNS-SD services over multicast DNS: start a
// browser, browse a service type, take the next "service resolved" event of
// a browse without waiting, stop a browse, shut the browser down. Nothing
// more is offered; callers poll the queues at their own pace.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace morvik {

// A service whose port, text properties and IPv4 addresses are known.
struct MdnsResolved {
    std::string full_name;  // "Key Light Air._elg._tcp.local."
    std::string type;       // the browsed type, "_elg._tcp.local."
    std::uint16_t port = 0;
    std::vector<std::string> ipv4;  // dotted quads, as announced
    std::vector<std::pair<std::string, std::string>> txt;
};

class MdnsBrowser {
public:
    virtual ~MdnsBrowser() = default;
    // Starts looking for services of `type` ("_hue._tcp.local."); their
    // events queue up until taken. Error for a name that cannot be asked.
    virtual Status browse(std::string_view type) = 0;
    // The oldest queued event of a browse; none when nothing is queued or the
    // type is not browsed.
    virtual std::optional<MdnsResolved> next_event(std::string_view type) = 0;
    // Stops asking for `type` and drops what is queued for it.
    virtual Status stop_browse(std::string_view type) = 0;
    // Stops every browse and the browser's thread; later calls fail.
    virtual Status shutdown() = 0;
};

// Where queries go: the mDNS group and port, or any address a test gives.
struct MdnsBrowserPlace {
    std::string group = "224.0.0.251";
    std::uint16_t port = 5353;
};

using MdnsBrowserStart = std::function<Result<std::unique_ptr<MdnsBrowser>>(const MdnsBrowserPlace&)>;

}  // namespace morvik
