#pragma once
// NVIDIA Broadcast's session and refresh: `nvb_call` opens a gateway
// session when none is open and calls one tool; the poll task reads the
// effects every 2 seconds while the deck mentions "nvb." and publishes them
// as "nvb." keys.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "integrations/nvbroadcast/settings.hpp"
#include "net/oversize.hpp"

namespace morvik {

struct IntegrationHub;

inline constexpr std::chrono::milliseconds kNvbPollPeriod{2000};

// The tool's "result", or the call's failure text. A failed exchange closes
// the session, the next call opening a new one; an answer over the limit
// (`HttpFailure::too_big`) leaves it open, as the gateway answered.
boost::asio::awaitable<HttpResult<Json>> nvb_call(std::shared_ptr<NvbHandle> h, std::string tool, Json arguments);

// The table's effects a "get_broadcast_state" result reports, in table order.
std::vector<NvbEffectState> nvb_effects_parse(const Json& result);

// One refresh: "nvb.connected", the effect keys and the effect list.
boost::asio::awaitable<void> nvb_refresh(std::shared_ptr<NvbHandle> h, std::shared_ptr<IntegrationHub> hub);

// Forever: a refresh (holding the verb lock) while the deck mentions
// "nvb.", then 2 seconds.
boost::asio::awaitable<void> nvb_poll_task(std::shared_ptr<IntegrationHub> hub);

}  // namespace morvik
