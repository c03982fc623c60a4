#pragma once
// Firebot's state keys: "firebot.connected", "firebot.chat" and the counters,
// timers, queues and custom variables, each under the slug of its id (of its
// name for variables). Items Firebot no longer lists keep their keys with
// ".name" null (timers ".on" false, queues ".paused" false and ".waiting"
// null, the rest ".value" null), set once by the next successful refresh.
#include <optional>

#include "integrations/firebot/settings.hpp"

namespace morvik {

// Writes the keys of one refresh under one hold of the tree, then stores the
// lists (none: only "firebot.connected" := false).
void firebot_publish(FirebotHandle& h, std::optional<FirebotLists> lists);

}  // namespace morvik
