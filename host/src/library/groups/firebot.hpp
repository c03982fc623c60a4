#pragma once
// The Firebot group: preset effect lists, counters, timers, effect queues
// and, while connected, the custom variables.
#include "library/document.hpp"

namespace morvik {

Json firebot_preset_items_build(const std::vector<FirebotPreset>& presets);
Json firebot_timer_items_build(const std::vector<FirebotTimer>& timers);

GroupBody firebot_group(const LibraryLateInputs& in);

}  // namespace morvik
