/*
 * Answers with a JSON description of a generated page by running that page kind's real tile
 * builder against the persona snapshot. The resulting controls are turned back into the deck
 * file's form, so a reader needs no second tile format. Nothing is stored between calls, and a
 * page of another kind gives no value.
 */
#include "pages/preview.hpp"

#include <span>

#include "pages/mixer_page.hpp"
#include "pages/persona.hpp"
#include "pages/persona_page.hpp"

namespace morvik {

namespace {

// The tiles in the deck file's form. A tile whose settings nest too deep to
// write cannot come from the builders; it would be left out.
Json tiles_value(std::span<const Control> tiles) {
    // Starts as an array so that a page without tiles yields an empty list, not null.
    Json out = Json::array();
    for (const Control& c : tiles)
        if (auto v = control_to_value(c)) out.push_back(std::move(*v));
    return out;
}

}  // namespace

std::optional<Json> generated_page_preview(const Page& page, const PersonaSnapshot& snapshot) {
    const PersonaPageSettings persona = persona_page_settings(page.settings);
    if (page.kind == "mixer") {
        Json sections = mixer_sections();
        const MixerPageSettings settings = mixer_page_settings(page.settings);
        return Json{{"kind", "mixer"},
                    {"flow", "rows"},
                    {"note", ""},
                    {"sections", std::move(sections)},
                    {"tiles", tiles_value(build_mixer_tiles(snapshot, settings))},
                    {"held", Json::object()}};
    }
    if (page.kind == "persona") {
        PersonaTiles built = build_persona_tiles(snapshot, persona);
        // The note and sections are moved out of the build result, while its tiles are just read,
        // so the order of these entries does not matter.
        return Json{{"kind", "persona"},
                    {"flow", "wrap"},
                    {"note", std::move(built.note)},
                    {"sections", std::move(built.sections)},
                    {"size", persona.size.value_or("medium")},
                    {"tiles", tiles_value(built.tiles)},
                    {"held", Json::object()}};
    }
    return std::nullopt;
}

}  // namespace morvik
