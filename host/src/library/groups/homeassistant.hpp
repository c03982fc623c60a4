#pragma once
// The Home Assistant group: a toggle, run, press or trigger button for each
// entity a button can drive, read-outs for sensors and weather, three buttons
// for each media player and thermostat, rows in a fixed order, and a setup
// button that calls any service.
#include "library/document.hpp"

namespace morvik {

GroupBody homeassistant_group(const LibraryLateInputs& in);

}  // namespace morvik
