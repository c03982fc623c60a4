#pragma once
// The generated Mixer page: one strip per input channel (a fader with its
// meter, mute, solo, and a drawer of route buttons to the outputs) and one
// strip per output (a fader with its meter and a mute), made afresh from a
// persona snapshot each time pages are built. The tiles are ordinary deck
// controls, so they compile like the user's own.
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "deck/deck.hpp"

namespace morvik {

struct PersonaSnapshot;

// The channels and outputs the user left out of a Mixer page.
struct MixerPageSettings {
    std::set<uint32_t> hide_inputs;   // each below 7
    std::set<uint32_t> hide_outputs;  // each below 12
};

// The page's settings member "hide_inputs" and "hide_outputs"; anything
// malformed leaves nothing out.
MixerPageSettings mixer_page_settings(const Json& settings);

// [{"section_id":"mixer_inputs","name":"Inputs"},{"section_id":"mixer_outputs","name":"Outputs"}]
Json mixer_sections();

// The page's tiles: per shown channel its fader, mute, solo and route
// buttons, then per shown output its fader and mute.
std::vector<Control> build_mixer_tiles(const PersonaSnapshot& snapshot, const MixerPageSettings& settings);

// Reads the tile as a control and appends it, or logs why it cannot.
void push_mixer_tile(std::vector<Control>& tiles, Json tile);
// The same for a generated page of any kind ("Mixer", "Persona").
void push_generated_tile(std::vector<Control>& tiles, Json tile, std::string_view page);

// Output m of an engine with `hw` hardware outputs (then six buses): its
// colour and its name when the engine gives none ("HW 1", "Bus 1").
std::string_view mixer_output_hue(uint32_t m, uint32_t hw);
std::string mixer_output_default_name(uint32_t m, uint32_t hw);

}  // namespace morvik
