#pragma once
// The Mixer group: a row per input channel (mute, solo, volume fader, nudges
// and a route per output) and a row per output (mute, fader, nudges), named,
// coloured and hidden as the engine's "mixer." keys say.
#include <cstdint>
#include <set>

#include "core/json.hpp"
#include "library/document.hpp"

namespace morvik {

// "in_" + n with its 11 + H items.
Json mixer_channel_items_build(uint32_t n, uint32_t hw_outputs, const PersonaSnapshot& persona, const StateTree& t);
// "out_" + m with its four items.
Json mixer_output_items_build(uint32_t m, uint32_t hw_outputs, const std::set<uint32_t>& hidden_outputs,
                              const StateTree& t);
GroupBody mixer_group(const LibraryInputs& in);

}  // namespace morvik
