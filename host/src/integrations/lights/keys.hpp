#pragma once
// The light keys: "light.{id}.name", ".on" and ".level" of every entry a
// refresh read, the entries of lights that did not answer shown gone, and
// the keys of every other entry retired.
#include <set>
#include <string>
#include <vector>

#include "integrations/lights/settings.hpp"
#include "state/state.hpp"

namespace morvik {

// A level as the keys show it: three decimals, halves away from zero.
double light_level_shown(double level);

// Publishes the readings, under one hold of the state lock. An entry in
// `dark` (its light is saved but did not answer this time) shows its name
// null and "on" false and keeps its last level; the keys of any other entry
// no reading has (a light removed, an entry its bridge no longer lists)
// leave the state. An entry in `held` (its light answered, but longer than
// the host reads) keeps its keys as they are.
void lights_publish(SharedState& state, const std::vector<LightReading>& readings,
                    const std::set<std::string, std::less<>>& dark = {},
                    const std::set<std::string, std::less<>>& held = {});

}  // namespace morvik
