#pragma once
// What the page compiler asks of the verb families when it checks a tile's
// actions: the check of a whole step list (logic steps and everything nested
// in them), which verbs are PC, integration and level verbs, and the settings
// check of each. One place, so the compiler does not depend on how the router
// and PC control are put together.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "deck/deck.hpp"

namespace morvik {

// The per-step check a step list check applies to every plain step: the verb
// id as `verb_family` gives it, and the step. None when it passes.
using TileStepChecker = std::function<std::optional<std::string>(std::string_view verb, const deck::Action& step)>;

// The first broken rule of a trigger's step list, or none.
std::optional<std::string> tile_steps_check(std::span<const deck::Action> steps, std::string_view trigger,
                                            const TileStepChecker& checker);

// A verb whose settings take a level that a fader can drive.
bool tile_level_verb(std::string_view verb);
// A verb that PC control runs ("system." verbs and "deck.wait").
bool tile_system_verb(std::string_view verb);
// A verb that the router sends to an integration.
bool tile_router_verb(std::string_view verb);
// The first broken rule of a PC verb's settings, or none.
std::optional<std::string> tile_system_settings_check(std::string_view verb, const Json& settings);
// The first broken rule of an integration verb's settings, or none.
std::optional<std::string> tile_action_settings_check(std::string_view verb, const Json& settings);

}  // namespace morvik
