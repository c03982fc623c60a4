/*
 * Writes an output row, a row per scene and a row per audio track straight into the document's
 * text. Layers point at their scene and effects at their layer through a parent id, so the scene
 * writer first indexes both lists by parent and then walks scene, layer and effect in nested
 * loops. The same two writers serve the group's callback and the functions that gather rows as
 * Json. Ids and live keys are built from key segments, while the settings carry the objects' own
 * ids.
 */
#include "library/groups/meld.hpp"

#include <unordered_map>

#include "deck/deck_names.hpp"
#include "library/item_text.hpp"

namespace morvik {

namespace {

// The positions of the list's elements under each parent id, in list order,
// at most `cap` per parent: one pass in place of a scan per parent.
template <class T>
std::unordered_map<std::string_view, std::vector<size_t>> by_parent(const std::vector<T>& list, size_t cap) {
    // The keys are views of the elements' parent texts, so the list must outlive the index and
    // stay unchanged. Parents A, B, A give A the positions 0 and 2, and B the position 1.
    std::unordered_map<std::string_view, std::vector<size_t>> index;
    for (size_t i = 0; i < list.size(); ++i) {
        std::vector<size_t>& under = index[list[i].parent];
        // Elements past the cap are dropped here, so the loops that read the index need no limit
        // of their own.
        if (under.size() < cap) under.push_back(i);
    }
    return index;
}

// The settings of a button on a Meld object: {["do"], <kind>: id, "name"}.
struct ObjectSettings {
    LibField members[3];
    size_t n;
    // Points into this object, which must therefore live until the item is written; a temporary
    // passed in the same call does.
    std::span<const LibField> span() const { return {members, n}; }
};
ObjectSettings object_settings(std::string_view what_key, std::string_view id, std::string_view name,
                               std::string_view what) {
    // With no action word the "do" field is left out. The third member is filler that n = 2 keeps
    // out of the span, as the volume fader needs.
    if (what.empty()) return {{{what_key, id}, {"name", name}, {"", ""}}, 2};
    return {{{"do", what}, {what_key, id}, {"name", name}}, 3};
}

struct OutputButton {
    std::string_view id, label, icon, verb;
    std::span<const LibField> settings;
    // Empty for the outputs without a lit state; the red passed to all seven buttons then has no
    // key to follow.
    std::string_view when;
};

void output_row(LibText& w) {
    static const LibField toggle[] = {{"do", "toggle"}};
    static const LibField seconds[] = {{"seconds", 30u}};
    static const LibField show[] = {{"do", "show"}};
    static const LibField landscape[] = {{"do", "landscape"}};
    const OutputButton buttons[] = {
        {"meld_stream", "Go live", "broadcast", "meld.stream", toggle, "meld.streaming"},
        {"meld_record", "Record", "record", "meld.record", toggle, "meld.recording"},
        {"meld_clip", "Clip", "record", "meld.clip", seconds, {}},
        {"meld_replay", "Replay", "play_pause", "meld.replay", show, {}},
        {"meld_screenshot", "Screenshot", "monitor", "meld.screenshot", landscape, {}},
        {"meld_camera", "Virtual camera", "monitor", "meld.camera", {}, {}},
        {"meld_staged", "Show staged", "bolt", "meld.staged", {}, {}},
    };
    w.row_open("meld_output");
    for (const OutputButton& b : buttons)
        w.button({.id = b.id, .label = b.label, .icon = b.icon, .style_label = b.label, .when = b.when,
                  .colour = kLitRed, .verb = b.verb, .settings = b.settings});
    w.row_close("Streaming and recording");
}

// Texts made of a prefix and parts, built in one buffer each that keeps its
// room from item to item.
struct Scratch {
    std::string id, label, when;
    template <class... P>
    static std::string_view join(std::string& buf, const P&... parts) {
        // Clearing first means no part may be a view of the same buffer, or its text would be lost
        // before it is appended. With k as "intro", the parts "meld_", k and "_show" give
        // "meld_intro_show".
        buf.clear();
        (buf.append(parts), ...);
        return buf;
    }
};

// A button on a Meld object, labelled on the tile by the object's name.
void object_button(LibText& w, std::string_view id, std::string_view name, std::string_view item_label,
                   std::string_view icon, std::string_view verb, const ObjectSettings& settings,
                   std::string_view when, std::string_view colour, std::optional<std::string_view> badge = {},
                   std::string_view lit_icon = {}) {
    w.button({.id = id, .label = item_label, .badge = badge, .icon = icon, .style_label = name, .when = when,
              .colour = colour, .lit_icon = lit_icon, .verb = verb, .settings = settings.span()});
}

// The item's key segment from the lists; an item that came with none is
// alone in its list.
template <class T>
std::string item_key(const T& e) {
    return e.key.empty() ? key_segment(e.id) : e.key;
}

}  // namespace

void meld_scene_rows_write(const MeldLists& lists, LibText& w) {
    // Built once for the whole list, so a layer or effect is found by lookup. One whose parent id
    // matches nothing written gets no button.
    const auto layers_of = by_parent(lists.layers, kMeldLayersPerScene);
    const auto effects_of = by_parent(lists.effects, kMeldEffectsPerLayer);
    // Gives the lambda below something lasting to refer to when a parent has no children; it
    // returns a reference, so a temporary vector would dangle.
    const std::vector<size_t> none;
    auto under = [&none](const auto& index, std::string_view id) -> const std::vector<size_t>& {
        auto it = index.find(id);
        return it == index.end() ? none : it->second;
    };
    Scratch t;
    // Kept apart from the Scratch buffers because these keys are parts of the texts joined there.
    std::string k, lk, ek;
    // At the caps a scene has 2 buttons plus 60 layers with 21 each (one for the layer, 20 for its
    // effects): 1,262 items, and 100 scenes make 126,200.
    const size_t count = std::min(lists.scenes.size(), kMeldSceneRows);
    for (size_t s = 0; s < count; ++s) {
        const MeldScene& scene = lists.scenes[s];
        k = item_key(scene);
        w.row_open(Scratch::join(t.id, "meld_scene_", k));
        object_button(w, Scratch::join(t.id, "meld_", k, "_show"), scene.name,
                      Scratch::join(t.label, "Show ", scene.name), "monitor", "meld.scene",
                      object_settings("scene", scene.id, scene.name, "show"),
                      Scratch::join(t.when, "meld.scene.", k, ".live"), kLitRed);
        // Differs from the show button in its "do" word, its live key and its colour, and has a
        // badge because both tiles show the scene's name.
        object_button(w, Scratch::join(t.id, "meld_", k, "_stage"), scene.name,
                      Scratch::join(t.label, "Stage ", scene.name), "monitor", "meld.scene",
                      object_settings("scene", scene.id, scene.name, "stage"),
                      Scratch::join(t.when, "meld.scene.", k, ".staged"), kLitGreen, "STAGE");
        for (size_t l : under(layers_of, scene.id)) {
            const MeldLayer& layer = lists.layers[l];
            lk = item_key(layer);
            object_button(w, Scratch::join(t.id, "meld_", lk, "_layer"), layer.name,
                          Scratch::join(t.label, "Show or hide ", layer.name), "monitor", "meld.layer",
                          object_settings("layer", layer.id, layer.name, "toggle"),
                          Scratch::join(t.when, "meld.layer.", lk, ".visible"), kLitGreen);
            // Effects follow their own layer directly, so the row reads layer, its effects, next
            // layer.
            for (size_t e : under(effects_of, layer.id)) {
                const MeldEffect& effect = lists.effects[e];
                ek = item_key(effect);
                object_button(w, Scratch::join(t.id, "meld_", ek, "_effect"), effect.name,
                              Scratch::join(t.label, effect.name, " on ", layer.name), "bolt", "meld.effect",
                              object_settings("effect", effect.id, effect.name, "toggle"),
                              Scratch::join(t.when, "meld.effect.", ek, ".on"), kLitAmber);
            }
        }
        w.row_close(scene.name, "Scenes");
    }
}

void meld_track_rows_write(const MeldLists& lists, LibText& w) {
    Scratch t;
    // The fader takes its id, label source and level key in one call, so the last two need buffers
    // besides t.id.
    std::string k, read, from;
    const size_t count = std::min(lists.tracks.size(), kMeldTrackRows);
    for (size_t i = 0; i < count; ++i) {
        const MeldTrack& track = lists.tracks[i];
        k = item_key(track);
        w.row_open(Scratch::join(t.id, "meld_track_", k));
        // Mute and monitor share these settings; the verb tells the two actions apart.
        const ObjectSettings toggle = object_settings("track", track.id, track.name, "toggle");
        // The explicit nullopt leaves the badge out so that the lit icon after it can be given:
        // the speaker turns to "speaker_off" while muted.
        object_button(w, Scratch::join(t.id, "meld_", k, "_mute"), track.name,
                      Scratch::join(t.label, "Mute ", track.name), "speaker", "meld.mute", toggle,
                      Scratch::join(t.when, "meld.track.", k, ".muted"), kLitRed, std::nullopt, "speaker_off");
        object_button(w, Scratch::join(t.id, "meld_", k, "_monitor"), track.name,
                      Scratch::join(t.label, "Monitor ", track.name), "headphones", "meld.monitor", toggle,
                      Scratch::join(t.when, "meld.track.", k, ".monitoring"), kLitGreen, "MONITOR");
        // The empty word leaves out "do", since a fader sends a level rather than a named action.
        const ObjectSettings gain = object_settings("track", track.id, track.name, "");
        w.fader({.id = Scratch::join(t.id, "meld_", k, "_volume"), .label = "Volume", .dir = "side",
                 .style_label = track.name, .label_from = Scratch::join(from, "meld.track.", k, ".name"),
                 .read = Scratch::join(read, "meld.track.", k, ".level"), .verb = "meld.gain",
                 .settings = gain.span()});
        w.row_close(track.name, "Audio");
    }
}

Json meld_scene_rows_build(const MeldLists& lists) {
    return lib_rows_json([&lists](LibText& w) { meld_scene_rows_write(lists, w); });
}

Json meld_track_rows_build(const MeldLists& lists) {
    return lib_rows_json([&lists](LibText& w) { meld_track_rows_write(lists, w); });
}

GroupBody meld_group(const LibraryLateInputs& in) {
    const MeldLists& lists = in.lists.meld;
    const bool connected = in.reads.meld;
    GroupBody body;
    // At the caps the scene rows hold over a hundred thousand items: written
    // straight into the document's text.
    const MeldLists* l = &lists;
    // The connection state is copied but the lists are held by pointer, so they must stay alive
    // until the text is written. Without a connection the output row is left out, while scenes and
    // tracks still in the lists are written.
    body.text = [l, connected](LibText& w) {
        if (connected) output_row(w);
        meld_scene_rows_write(*l, w);
        meld_track_rows_write(*l, w);
    };
    if (!connected)
        body.note =
            "Meld Studio isn't connected. Open Meld Studio on this PC. Its scenes, layers and audio appear here once "
            "it is.";
    return body;
}

}  // namespace morvik
