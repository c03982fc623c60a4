#include "library/groups/meld.hpp"

#include <unordered_map>

#include "deck/deck_names.hpp"
#include "library/tiles.hpp"

namespace morvik {

namespace {

// The positions of the list's elements under each parent id, in list order,
// at most `cap` per parent: one pass in place of a scan per parent.
template <class T>
std::unordered_map<std::string_view, std::vector<size_t>> by_parent(const std::vector<T>& list, size_t cap) {
    std::unordered_map<std::string_view, std::vector<size_t>> index;
    for (size_t i = 0; i < list.size(); ++i) {
        std::vector<size_t>& under = index[list[i].parent];
        if (under.size() < cap) under.push_back(i);
    }
    return index;
}

Json object_settings(std::string_view what_key, std::string_view id, std::string_view name, std::string_view what) {
    Json s = Json::object();
    if (!what.empty()) lib_put(s, "do", what);
    lib_put(s, what_key, id);
    lib_put(s, "name", name);
    return s;
}

Json do_settings(std::string_view what) {
    Json s = Json::object();
    lib_put(s, "do", what);
    return s;
}

// A button whose item label differs from its style label (the object's name).
Json labelled(std::string id, std::string_view name, std::string item_label, std::string_view icon,
              std::string_view verb, Json settings, std::optional<LitPair> lit, std::string_view badge = {}) {
    return lib_tile_button_styled(std::move(id), std::move(item_label), std::string(name), badge, icon, verb,
                                  std::move(settings), std::move(lit));
}

Json output_row() {
    Json items = Json::array();
    items.push_back(lib_tile_button("meld_stream", "Go live", "broadcast", "meld.stream", do_settings("toggle"),
                                    LitPair{"meld.streaming", std::string(kLitRed)}));
    items.push_back(lib_tile_button("meld_record", "Record", "record", "meld.record", do_settings("toggle"),
                                    LitPair{"meld.recording", std::string(kLitRed)}));
    Json clip = Json::object();
    clip["seconds"] = 30u;
    items.push_back(lib_tile_button("meld_clip", "Clip", "record", "meld.clip", std::move(clip)));
    items.push_back(lib_tile_button("meld_replay", "Replay", "play_pause", "meld.replay", do_settings("show")));
    items.push_back(
        lib_tile_button("meld_screenshot", "Screenshot", "monitor", "meld.screenshot", do_settings("landscape")));
    items.push_back(lib_tile_button("meld_camera", "Virtual camera", "monitor", "meld.camera", Json::object()));
    items.push_back(lib_tile_button("meld_staged", "Show staged", "bolt", "meld.staged", Json::object()));
    return library_row("meld_output", "Streaming and recording", std::move(items));
}

Json sectioned(Json row, std::string_view section) {
    row["section"] = section;
    return row;
}

}  // namespace

void meld_scene_rows_write(const MeldLists& lists, const LibraryRowOut& out) {
    const auto layers_of = by_parent(lists.layers, kMeldLayersPerScene);
    const auto effects_of = by_parent(lists.effects, kMeldEffectsPerLayer);
    const std::vector<size_t> none;
    auto under = [&none](const auto& index, std::string_view id) -> const std::vector<size_t>& {
        auto it = index.find(id);
        return it == index.end() ? none : it->second;
    };
    const size_t count = std::min(lists.scenes.size(), kMeldSceneRows);
    for (size_t s = 0; s < count; ++s) {
        const MeldScene& scene = lists.scenes[s];
        const std::string k = slug(scene.id);
        const std::vector<size_t>& scene_layers = under(layers_of, scene.id);
        size_t n = 2 + scene_layers.size();
        for (size_t l : scene_layers) n += under(effects_of, lists.layers[l].id).size();
        Json items = lib_items_reserved(n);
        items.push_back(labelled("meld_" + k + "_show", scene.name, "Show " + scene.name, "monitor", "meld.scene",
                                 object_settings("scene", scene.id, scene.name, "show"),
                                 LitPair{"meld.scene." + k + ".live", std::string(kLitRed)}));
        items.push_back(labelled("meld_" + k + "_stage", scene.name, "Stage " + scene.name, "monitor", "meld.scene",
                                 object_settings("scene", scene.id, scene.name, "stage"),
                                 LitPair{"meld.scene." + k + ".staged", std::string(kLitGreen)}, "STAGE"));
        for (size_t l : scene_layers) {
            const MeldLayer& layer = lists.layers[l];
            const std::string lk = slug(layer.id);
            items.push_back(labelled("meld_" + lk + "_layer", layer.name, "Show or hide " + layer.name, "monitor",
                                     "meld.layer", object_settings("layer", layer.id, layer.name, "toggle"),
                                     LitPair{"meld.layer." + lk + ".visible", std::string(kLitGreen)}));
            for (size_t e : under(effects_of, layer.id)) {
                const MeldEffect& effect = lists.effects[e];
                const std::string ek = slug(effect.id);
                items.push_back(labelled("meld_" + ek + "_effect", effect.name, effect.name + " on " + layer.name,
                                         "bolt", "meld.effect",
                                         object_settings("effect", effect.id, effect.name, "toggle"),
                                         LitPair{"meld.effect." + ek + ".on", std::string(kLitAmber)}));
            }
        }
        out(sectioned(library_row("meld_scene_" + k, scene.name, std::move(items)), "Scenes"));
    }
}

void meld_track_rows_write(const MeldLists& lists, const LibraryRowOut& out) {
    const size_t count = std::min(lists.tracks.size(), kMeldTrackRows);
    for (size_t i = 0; i < count; ++i) {
        const MeldTrack& track = lists.tracks[i];
        const std::string k = slug(track.id);
        Json items = lib_items_reserved(3);
        Json mute = labelled("meld_" + k + "_mute", track.name, "Mute " + track.name, "speaker", "meld.mute",
                             object_settings("track", track.id, track.name, "toggle"), std::nullopt);
        mute["tile"]["feedback"] = lib_feedback_muted("meld.track." + k + ".muted", "speaker_off");
        items.push_back(std::move(mute));
        items.push_back(labelled("meld_" + k + "_monitor", track.name, "Monitor " + track.name, "headphones",
                                 "meld.monitor", object_settings("track", track.id, track.name, "toggle"),
                                 LitPair{"meld.track." + k + ".monitoring", std::string(kLitGreen)}, "MONITOR"));
        Json style = Json::object();
        lib_put(style, "dir", "side");
        lib_put(style, "label", track.name);
        Json value = Json::object();
        lib_put(value, "read", "meld.track." + k + ".level");
        lib_put(value, "write", lib_action("meld.gain", object_settings("track", track.id, track.name, "")));
        Json fader = Json::object();
        lib_put(fader, "kind", "fader");
        lib_put(fader, "label_from", "meld.track." + k + ".name");
        lib_put(fader, "style", std::move(style));
        lib_put(fader, "value", std::move(value));
        items.push_back(library_item("meld_" + k + "_volume", "Volume", {5, 1}, std::move(fader)));
        out(sectioned(library_row("meld_track_" + k, track.name, std::move(items)), "Audio"));
    }
}

namespace {

Json rows_gathered(void (*write)(const MeldLists&, const LibraryRowOut&), const MeldLists& lists) {
    Json rows = Json::array();
    write(lists, [&rows](Json row) { rows.push_back(std::move(row)); });
    return rows;
}

}  // namespace

Json meld_scene_rows_build(const MeldLists& lists) { return rows_gathered(&meld_scene_rows_write, lists); }

Json meld_track_rows_build(const MeldLists& lists) { return rows_gathered(&meld_track_rows_write, lists); }

GroupBody meld_group(const LibraryLateInputs& in) {
    const MeldLists& lists = in.lists.meld;
    const bool connected = in.reads.meld;
    GroupBody body;
    if (connected) body.rows.push_back(output_row());
    // At the caps the scene rows hold over a hundred thousand items: made
    // one row at a time as the document is written.
    const MeldLists* l = &lists;
    body.more = [l](const LibraryRowOut& out) {
        meld_scene_rows_write(*l, out);
        meld_track_rows_write(*l, out);
    };
    if (!connected)
        body.note =
            "Meld Studio isn't connected. Open Meld Studio on this PC. Its scenes, layers and audio appear here once "
            "it is.";
    return body;
}

}  // namespace morvik
