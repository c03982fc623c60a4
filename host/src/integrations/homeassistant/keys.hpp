#pragma once
// Home Assistant's entities as the host shows them: the entity list the
// library offers, the last state of each entity, and the "ha.entity." keys.
#include <string_view>

#include "core/json.hpp"

namespace morvik {

struct HaHandle;

inline constexpr std::size_t kHaListMax = 400;
// The most entities whose state and keys are kept: far above real use. Past
// it, entities not yet kept are left out, with one log line per connection.
inline constexpr std::size_t kHaEntitiesMost = 5000;

// The attribute as a floating-point number, or null.
Json ha_attr_number(const Json& attributes, std::string_view name);
// The attribute's first 64 characters, or null.
Json ha_attr_text(const Json& attributes, std::string_view name);
// Whether a state text reads as a floating-point number.
bool ha_state_is_number(std::string_view s);

// One entity's new state: kept and published, within the cap. A null state
// (the entity was removed) forgets it and its keys leave the state.
void ha_publish_entity(HaHandle& h, std::string_view entity_id, const Json& state);
// The whole state list: every entity in it published (within the cap), the
// entities no longer in it forgotten, and the library's list.
void ha_read_states(HaHandle& h, const Json& states);

}  // namespace morvik
