#pragma once
// The generated Persona page: a channel tile that switches one persona
// channel's voice on and off, then one tile per usable voice of the engine's
// catalogue, grouped as favourites, one section per category and "More".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "deck/deck.hpp"

namespace morvik {

struct PersonaSnapshot;
struct PersonaPageSettings;

struct PersonaTiles {
    std::vector<Control> tiles;
    Json sections;     // null without a catalogue, otherwise an array
    std::string note;  // set only without a catalogue
};

// One usable catalogue voice; its texts point into the snapshot's catalogue.
struct VoiceTile {
    std::string_view id;
    std::string_view name;
    std::string_view category;
    std::string_view hue;
};

inline constexpr std::string_view kPersonaNoCatalogNote = "Update Morvik to use voices from your phone.";

PersonaTiles build_persona_tiles(const PersonaSnapshot& snapshot, const PersonaPageSettings& settings);

// None for a voice with a bad id or one that cannot be used now.
std::optional<VoiceTile> persona_voice_tile(const Json& voice);
// A catalogue category as (id, label); none when its id is not valid.
std::optional<std::pair<std::string, std::string>> id_label_pair(const Json& entry);
// Reads the tile as a control and appends it, or logs why it cannot.
void push_persona_tile(std::vector<Control>& tiles, Json tile);
// Builds one voice tile and pushes it; logs instead when the id is too long.
void voice_tile_add(std::vector<Control>& tiles, uint32_t ch, std::string tile_id, std::string_view section_id,
                    const VoiceTile& v);

}  // namespace morvik
