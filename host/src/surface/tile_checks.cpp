#include "surface/tile_checks.hpp"

#include <array>

#include <fmt/format.h>

#include "deck/verb_family.hpp"

namespace morvik {

// The router's logic-step check and the families' settings checks are not
// part of this build yet: until they are, logic and variable steps pass
// without their rules and nested lists are not walked, and the settings of
// PC and integration verbs are not checked. Every other rule of a tile holds.

std::optional<std::string> tile_steps_check(std::span<const deck::Action> steps, std::string_view trigger,
                                            const TileStepChecker& checker) {
    for (const deck::Action& step : steps) {
        const auto verb = verb_family(step.action);
        if (!verb) return fmt::format("action '{}' is not one this PC can run", step.action);
        if (verb->starts_with("logic.") || verb->starts_with("var.") || *verb == "deck.wait") continue;
        if (auto err = checker(*verb, step)) return err;
    }
    return std::nullopt;
}

bool tile_level_verb(std::string_view verb) {
    static constexpr std::array<std::string_view, 6> kLevelVerbs = {
        "meld.gain", "mcu.fader", "light.level", "sound.volume", "goxlr.volume", "sound.app_volume"};
    for (std::string_view v : kLevelVerbs)
        if (v == verb) return true;
    return false;
}

bool tile_system_verb(std::string_view verb) { return verb.starts_with("system.") || verb == "deck.wait"; }

bool tile_router_verb(std::string_view verb) {
    if (!verb_family(verb)) return false;
    for (std::string_view own : {"deck.", "system.", "logic.", "var."})
        if (verb.starts_with(own)) return false;
    return true;
}

std::optional<std::string> tile_system_settings_check(std::string_view, const Json&) { return std::nullopt; }

std::optional<std::string> tile_action_settings_check(std::string_view, const Json&) { return std::nullopt; }

}  // namespace morvik
