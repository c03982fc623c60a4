#pragma once
// A big real home as Home Assistant's "get_states" reply lists it: the mix
// of entities a large installation has (sensors and binary sensors most,
// then lights, switches, automations, updates, media players, thermostats,
// people, helpers, scripts, weather), each with the attributes Home
// Assistant really sends for its kind (units and device classes, a light's
// colour modes and effect list, a media player's sources, an update's
// release notes, a weather forecast), long friendly names, the three times
// and the context. Made the same way every time for a given count.
#include <cstddef>

#include "core/json.hpp"

namespace morvik::test {

Json ha_home_states(std::size_t entities);

}  // namespace morvik::test
