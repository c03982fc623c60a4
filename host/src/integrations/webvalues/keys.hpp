#pragma once
// The two state keys of a web value: "web.{id}" (a text) and "web.{id}.num"
// (a number), always written together.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "state/state.hpp"

namespace morvik {

// Under one hold of the tree's lock.
void web_value_publish(SharedState& state, std::string_view id, Json text, Json num);
// The member found: its display text (null without one) and its number.
void web_value_publish_member(SharedState& state, std::string_view id, const Json& member);
// A ping: "{ms} ms" and the milliseconds, or "--" and null.
void web_value_publish_ping(SharedState& state, std::string_view id, std::optional<uint64_t> ms);

}  // namespace morvik
