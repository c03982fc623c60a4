#pragma once
// Firebot's poll: every 2 seconds the status and the five lists over
// Firebot's HTTP API, published as "firebot." keys and kept in the handle.
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "integrations/firebot/settings.hpp"

namespace morvik {

// One refresh: the status, then the presets, counters, timers, custom
// variables and queues; its end is the status text, the keys and the lists.
boost::asio::awaitable<void> firebot_refresh(std::shared_ptr<FirebotHandle> h);

// The custom variables of an answer (an array of {name, data}, or an object
// of name -> value or {"v": value}), ordered by lower-case name, 200 at most.
std::vector<FirebotVariable> firebot_read_variables(const Json& body);
// The object form's items in member order, without a limit.
std::vector<FirebotVariable> firebot_variable_items(const Json& object);

// The lists of one successful refresh from the five answers' bodies (a body
// that is not the list gives an empty list).
FirebotLists firebot_lists_read(const Json& presets, const Json& counters, const Json& timers, const Json& variables,
                                const Json& queues, bool chat);

}  // namespace morvik
