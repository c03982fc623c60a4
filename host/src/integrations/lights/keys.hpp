#pragma once
// The light keys: "light.{id}.name", ".on" and ".level" of every entry a
// refresh read, and the clearing of entries that are gone.
#include <vector>

#include "integrations/lights/settings.hpp"
#include "state/state.hpp"

namespace morvik {

// A level as the keys show it: three decimals, halves away from zero.
double light_level_shown(double level);

// Publishes the readings and clears the name and "on" of every light key
// whose id no reading has, under one hold of the state lock.
void lights_publish(SharedState& state, const std::vector<LightReading>& readings);

}  // namespace morvik
