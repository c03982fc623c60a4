#pragma once
// The X-Plane dataref link: while the deck mentions "xp.", resolve the
// datarefs, subscribe over the WebSocket and publish every update; retry
// every 3 seconds.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "integrations/xplane/keys.hpp"
#include "net/json_keep.hpp"

namespace morvik {

struct IntegrationHub;

inline constexpr std::chrono::seconds kXplaneRetry{3};

// A dataref the link subscribed to: X-Plane's id for it and its row.
struct XplaneSubscribed {
    uint64_t id;
    const XplaneDataref* row;
};

// What the link keeps of each message X-Plane sends.
const JsonKeepPtr& xplane_keep();
// One message of the link: a values update publishes the rows it names.
void xplane_take_message(SharedState& state, const Json& msg, const std::vector<XplaneSubscribed>& rows);

// One link from connect to its end: the failure text to log, or none.
boost::asio::awaitable<std::optional<std::string>> xplane_link_once(std::shared_ptr<XplaneHandle> handle);

// Logs "[x-plane] {text}" unless it is the text logged last.
void xplane_log_failure(XplaneHandle& handle, const std::string& text);

boost::asio::awaitable<void> xplane_task(std::shared_ptr<IntegrationHub> hub);

}  // namespace morvik
