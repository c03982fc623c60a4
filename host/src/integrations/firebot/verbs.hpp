#pragma once
// Firebot's verbs: "firebot.timer", "firebot.queue", "firebot.counter",
// "firebot.preset" and "firebot.variable", each one HTTP call to Firebot's
// API, followed by a refresh when Firebot accepts it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/common/http_call.hpp"
#include "integrations/firebot/settings.hpp"

namespace morvik {

// The first broken rule of a step's settings, or none.
std::optional<std::string> firebot_verb_check(std::string_view id, const Json& settings);
// The call of a verb whose settings passed the check.
HttpCall firebot_verb_request(std::string_view id, const Json& settings);
// Check, set-up and connection, the stale test against the lists, the call,
// then a refresh on success.
boost::asio::awaitable<VerbResult> firebot_run_verb(std::shared_ptr<FirebotHandle> h, std::string id, Json settings);

void firebot_verb_family(VerbFamilyTable& table);

}  // namespace morvik
