#pragma once
// Tints: the colour and default icon a tile gets from what it does, read from
// the built-in tints document. Tiles are taken in their JSON form (as the deck
// writer writes them, or a library button, which may name its group in "from").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvik {

// The built-in tints document, parsed once on first use and shared read-only.
const Json& tints_document();

// "#" and six hexadecimal digits, either case.
bool is_hex_colour(std::string_view s);
// The colour text of a hue name ("#3DE0A0" for "green"), or none.
std::optional<std::string> hue_hex(std::string_view hue);
// The action that stands for what the tile does: the first "down" action,
// else the value binding's write action, else the first action of the first
// non-empty trigger in name order. A pointer into `tile`, or nullptr.
const Json* first_action(const Json& tile);
// The integration key of the verb family an id belongs to ("obs." -> "obs"), or none.
std::optional<std::string> verb_integration(std::string_view verb_id);
// The tile's default icon, or none.
std::optional<std::string> icon_of(const Json& tile);
// The tile's colour ("#" and six hex digits), or none. Mixer route verbs take
// their colour from the output they route to, by the mixer's hardware output count.
std::optional<std::string> tint_of(const Json& tile, uint32_t hardware_outputs);

}  // namespace morvik
