/*
 * Makes a toggle button for each sound file and one stop button, all in a single row, or a note
 * when there are no sounds. The number of buttons is capped, but the keys are derived from the
 * full list of names.
 */
#include "library/groups/soundboard.hpp"

#include <algorithm>

#include "deck/deck_names.hpp"
#include "integrations/soundboard/settings.hpp"
#include "library/tiles.hpp"

namespace morvik {

// Each key goes into the item id and the ".playing" state that lights the button, while the action
// carries the full name. The keys come from the caller because names may be just part of the set
// they were derived from.
Json soundboard_items_build(std::span<const std::string> names, const KeySegments& keys) {
    Json items = lib_items_reserved(names.size() + 1);  // room for the stop button
    for (const std::string& name : names) {
        const std::string key = keys.of(name);
        Json settings = Json::object();
        lib_put(settings, "sound", name);
        lib_put(settings, "mode", "toggle");
        items.push_back(lib_tile_button("soundboard_" + key, path_stem_text(name), "music", "soundboard.play",
                                        std::move(settings),
                                        LitPair{"soundboard." + key + ".playing", std::string(kLitAmber)}));
    }
    return items;
}

GroupBody soundboard_group(const LibraryLateInputs& in) {
    const std::vector<std::string>& names = in.lists.sounds;
    GroupBody body;
    if (names.empty()) {
        body.note = "Add your sound files with the gear beside Soundboard.";
        return body;
    }
    // Segments among all the sounds, as the publisher gives them.
    Json items = soundboard_items_build(std::span(names.data(), std::min(names.size(), kSoundboardSoundsOffered)),
                                        KeySegments("soundboard", names));
    // Added after the cap is applied, so it is present however many sounds there are.
    Json stop = lib_tile_button("soundboard_stop_all", "Stop all sounds", "power", "soundboard.stop_all",
                                Json::object());
    stop["tile"]["style"]["label"] = "Stop sounds";
    items.push_back(std::move(stop));
    body.rows.push_back(library_row("soundboard_sounds", "Sounds", std::move(items)));
    return body;
}

}  // namespace morvik
