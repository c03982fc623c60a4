#pragma once
// A state tree, a page list, Persona page settings and a `LibraryLists` for
// the library's tests and benchmarks, with helpers to fill them and to find
// a group, row or item of a built document.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "library/document.hpp"
#include "state/state.hpp"

namespace morvik::test {

struct LibraryFixture {
    StateTree tree = state_new();
    std::vector<LibraryPage> pages;
    Json persona_settings;
    LibraryLists lists;

    void set(std::string_view key, Json value) { state_set(tree, key, std::move(value)); }
    // The engine's persona catalogue as it publishes it.
    void catalog(Json value) { tree.engine_topics["persona_catalog"] = std::move(value); }
    // The engine's hardware outputs as its "outputs" topic gives them.
    void hw_outputs(uint32_t n) { tree.published_hw_count = n; }

    Json build() const { return library_build(tree, pages, persona_settings, lists); }
    LibraryInputs inputs(const PersonaSnapshot& persona, const PersonaPageSettings& page) const {
        return LibraryInputs{tree, persona, persona.hw_output_count.value_or(3), pages, page, lists};
    }
    // One group's body, built from this fixture with default Persona page settings.
    GroupBody group(GroupBody (*build)(const LibraryInputs&)) const {
        const PersonaSnapshot persona = persona_snapshot(tree);
        const PersonaPageSettings page;
        return all_rows(build(inputs(persona, page)));
    }
    // One group built after the lock: from the lists and what this fixture's
    // tree gives under it.
    GroupBody group(GroupBody (*build)(const LibraryLateInputs&)) const {
        LibraryStateReads reads = library_state_reads(tree);
        return all_rows(build(LibraryLateInputs{lists, reads}));
    }
    // The body with the rows it hands over one at a time gathered in `rows`.
    static GroupBody all_rows(GroupBody body) {
        std::string note = std::move(body.note);
        return GroupBody{std::move(note), group_rows_all(std::move(body))};
    }
};

// The ids of a library document's groups in their final order: the built-in
// groups and the shortcut packs with a Windows program, by integration order.
inline const std::vector<std::string>& library_group_order() {
    static const std::vector<std::string> order = {
        "mixer", "persona", "pages", "pc", "soundboard", "obs", "twitch", "streamlabs", "streamerbot",
        "vtubestudio", "mixitup", "vmix", "meld", "firebot", "pack_nvidia_app", "pack_helldivers_2", "iracing",
        "elite", "xplane", "acc", "pack_star_citizen", "pack_audacity", "pack_fl_studio", "pack_ableton_live",
        "pack_pro_tools", "reaper", "pack_fender_studio_pro", "pack_cubase", "pack_audition", "pack_bitwig_studio",
        "mackie", "pack_davinci_resolve", "pack_premiere_pro", "pack_capcut", "pack_after_effects",
        "pack_photoshop", "pack_canva", "pack_figma", "pack_blender", "pack_lightroom_classic", "pack_illustrator",
        "pack_affinity", "pack_discord", "pack_zoom", "pack_teams", "teamspeak", "calendar", "pack_powerpoint",
        "pack_vs_code", "pack_notion", "lights", "homeassistant", "nvbroadcast", "webcam", "midi", "goxlr", "osc"};
    return order;
}

// The member of `list` whose "id" is `id`, or null.
inline Json by_id(const Json& list, std::string_view id) {
    if (list.is_array())
        for (const Json& e : list)
            if (e.is_object() && e.contains("id") && e["id"] == id) return e;
    return Json();
}

inline std::vector<std::string> ids_of(const Json& list) {
    std::vector<std::string> ids;
    if (list.is_array())
        for (const Json& e : list) ids.push_back(e.value("id", std::string("(none)")));
    return ids;
}

}  // namespace morvik::test
