/*
 * Judges an id by its prefix alone, so "obs.nosuch" gets a family here and it is left to
 * `step_route` to tell known names apart.
 */
#include "deck/verb_family.hpp"

namespace morvik {

std::optional<std::string_view> verb_family(std::string_view id) noexcept {
    if (id.starts_with("morvik.")) {
        std::string_view rest = id.substr(7);
        if (rest.starts_with("mixer.") || rest.starts_with("persona.") || rest.starts_with("dsp.")) return rest;
        return std::nullopt;
    }
    for (std::string_view prefix : kVerbFamilies) {
        if (id.starts_with(prefix)) return id;
    }
    return std::nullopt;
}

}  // namespace morvik
