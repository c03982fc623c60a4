#pragma once
// Firebot's state keys: "firebot.connected", "firebot.chat" and the counters,
// timers, queues and custom variables, each under the key segment of its id
// (of its name for variables) among its list. Items Firebot no longer lists keep their keys with
// ".name" null (timers ".on" false, queues ".paused" false and ".waiting"
// null, the rest ".value" null), set once by the next successful refresh.
#include <optional>

#include "deck/deck_names.hpp"
#include "integrations/firebot/settings.hpp"

namespace morvik {

// The key segments of each list, for the keys and the library's items alike.
struct FirebotKeys {
    KeySegments counters, timers, queues, variables;
};
FirebotKeys firebot_keys(const FirebotLists& lists);

// Writes the keys of one refresh under one hold of the tree, then stores the
// lists (none: only "firebot.connected" := false).
void firebot_publish(FirebotHandle& h, std::optional<FirebotLists> lists);

}  // namespace morvik
