/*
 * Builds the Streamlabs Desktop rows from the last scene and source lists and the connection flag.
 * Scenes come first, then the stream and record buttons, then audio; a row of scenes or sources is
 * left out when its list is empty. Scene and mute buttons carry the raw id in their settings,
 * while their item ids and state keys use a segment derived from it.
 */
#include "library/groups/streamlabs.hpp"

#include "deck/deck_names.hpp"
#include "library/tiles.hpp"

namespace morvik {

namespace {

// Writes whichever word it is given under "do": "toggle" for streaming and recording, "save" for
// the replay.
Json toggle(std::string_view what) {
    Json s = Json::object();
    s["do"] = what;
    return s;
}

// `label` names the item in the library and `style_label` is the text on the button itself.
// Without `lit_by` the tile gets no feedback at all.
Json fixed_item(std::string id, std::string label, std::string style_label, std::string_view icon,
                std::string_view verb, std::string_view what, std::optional<std::string_view> lit_by) {
    Json style = Json::object();
    style["label"] = std::move(style_label);
    style["icon"] = icon;
    Json tile = Json::object();
    tile["kind"] = "button";
    tile["style"] = std::move(style);
    tile["triggers"] = lib_triggers_down(verb, toggle(what));
    if (lit_by) tile["feedback"] = lib_feedback_when(*lit_by, kLitRed);
    return library_item(std::move(id), std::move(label), {}, std::move(tile));
}

}  // namespace

Json streamlabs_scene_items_build(const std::vector<StreamlabsScene>& scenes) {
    Json items = lib_items_reserved(scenes.size());
    const KeySegments ids = key_segments_by_id("slobs.scene", scenes);
    for (const StreamlabsScene& sc : scenes) {
        // The same segment goes into the item id and the state key: for segment "a1" they are
        // "sl_scene_a1" and "slobs.scene.a1.live".
        const std::string s = ids.of(sc.id);
        Json settings = Json::object();
        settings["scene"] = sc.id;
        settings["name"] = sc.name;
        items.push_back(lib_tile_button("sl_scene_" + s, sc.name, "monitor", "slobs.scene", std::move(settings),
                                        LitPair{"slobs.scene." + s + ".live", std::string(kLitGreen)}));
    }
    return items;
}

// Each button toggles one source's mute and turns red while the source's ".muted" key holds.
Json streamlabs_mute_items_build(const std::vector<StreamlabsSource>& sources) {
    Json items = lib_items_reserved(sources.size());
    const KeySegments ids = key_segments_by_id("slobs.input", sources);
    for (const StreamlabsSource& src : sources) {
        const std::string s = ids.of(src.id);
        Json settings = Json::object();
        settings["source"] = src.id;
        settings["name"] = src.name;
        settings["do"] = "toggle";
        Json item = lib_tile_button("sl_mute_" + s, "Mute " + src.name, "mic", "slobs.mute", std::move(settings),
                                    LitPair{"slobs.input." + s + ".muted", std::string(kLitRed)});
        // A reference into `item`, so these edits must come before the item is moved into the
        // list.
        Json& tile = item["tile"];
        // The library entry still reads "Mute Mic", but the button shows just "Mic".
        tile["style"]["label"] = src.name;
        // Extends the first feedback entry, the one made for the LitPair above, so the icon
        // changes together with the colour.
        tile["feedback"][0]["set"]["icon"] = "mic_off";
        items.push_back(std::move(item));
    }
    return items;
}

GroupBody streamlabs_group(const LibraryLateInputs& in) {
    const StreamlabsLists& l = in.lists.streamlabs;
    Json scenes = streamlabs_scene_items_build(l.scenes);
    Json mutes = streamlabs_mute_items_build(l.sources);
    const bool connected = in.reads.streamlabs;
    GroupBody body;
    if (!scenes.empty()) body.rows.push_back(library_row("sl_scenes", "Switch to a scene", std::move(scenes)));
    // These buttons need no list, so the connection flag alone decides whether they are offered;
    // scene and audio rows built from the lists can still show without it.
    if (connected) {
        Json fixed = Json::array();
        fixed.push_back(fixed_item("sl_stream", "Start or stop streaming", "Stream", "broadcast", "slobs.stream",
                                   "toggle", "slobs.streaming"));
        fixed.push_back(fixed_item("sl_record", "Start or stop recording", "Record", "record", "slobs.record",
                                   "toggle", "slobs.recording"));
        fixed.push_back(fixed_item("sl_replay_save", "Save a replay", "Save replay", "record", "slobs.replay", "save",
                                   std::nullopt));
        body.rows.push_back(library_row("sl_show", "Stream and record", std::move(fixed)));
    }
    if (!mutes.empty()) body.rows.push_back(library_row("sl_audio", "Audio", std::move(mutes)));
    if (!connected)
        body.note =
            "Streamlabs isn't connected. Open it, or check its setup with the gear beside Streamlabs Desktop. Your "
            "scenes and audio appear here once it is.";
    return body;
}

}  // namespace morvik
