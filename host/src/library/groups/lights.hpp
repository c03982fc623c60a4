#pragma once
// The Lights group: one row per light entry the lights integration controls
// (a saved light, or a light, room or zone of a Hue bridge): power, a
// brightness fader, three colour presets and a button per scene.
#include "library/document.hpp"

namespace morvik {

// The row of one entry; the entry's id is used as it is in ids, keys and
// settings (the integration made it a key-safe id).
Json light_items_build(const LightEntry& entry);
GroupBody lights_group(const LibraryLateInputs& in);

}  // namespace morvik
