#pragma once
// "mcu.fader" and "mcu.button": the deck moves the DAW's faders like a
// touched motor fader and presses the surface's buttons.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "hub/verb_families.hpp"

namespace morvik {

struct McuHandle;

std::optional<std::string> mcu_verb_check(std::string_view id, const Json& settings);

// Queues the messages for the DAW; fails while the link is not started or
// has no output toward the DAW.
VerbResult mcu_run_verb(McuHandle& h, std::string_view id, const Json& settings);

void mcu_verb_family(VerbFamilyTable& table);

}  // namespace morvik
