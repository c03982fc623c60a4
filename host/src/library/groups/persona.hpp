#pragma once
// The Persona group: the persona switches per input channel, then a row per
// voice category of the engine's catalogue with a button per voice, all on
// the library's persona channel.
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "core/json.hpp"
#include "library/document.hpp"

namespace morvik {

inline constexpr std::string_view kPersonaNoCatalogNote = "Update Morvik to place its voices here.";

// The Persona page's channel, else the first microphone channel, else the
// first shown channel (0 when all are hidden).
uint32_t library_persona_channel(const PersonaSnapshot& persona, const PersonaPageSettings& page);
// "persona_power_" + n, the channel's name upper-cased in label and badge.
Json persona_switch_item_build(uint32_t n, const StateTree& t);
// The chosen channel first, then 0 to 6 without it and without hidden ones.
Json persona_channel_items_build(uint32_t chosen, const std::set<uint32_t>& hidden, const StateTree& t);
// "voice_" + id, or none for a refused or paused voice.
std::optional<Json> persona_voice_item(uint32_t channel, const Json& voice);
// The voices of one category, in catalogue order.
Json voice_items_of_category(const Json& voices, std::string_view category, uint32_t channel);

GroupBody persona_group(const LibraryInputs& in);

}  // namespace morvik
