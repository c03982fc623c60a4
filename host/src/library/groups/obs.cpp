/*
 * Makes the OBS tiles in two stages. obs_read copies names and flags out of the state tree while
 * the caller holds its lock. obs_group then sorts that copy, replaces shortened names with the
 * whole ones from in.lists.obs, drops entries no button could reach, and hands the rest to the row
 * builders. The replacement must come before the builders, because they copy each name into the
 * settings a button sends and derive the visible label from it with label_of. obs_group edits
 * in.reads.obs in place and moves lists out of it, so the same reads can't serve a second call.
 */
#include "library/groups/obs.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

#include "core/text.hpp"
#include "integrations/common/outside_name.hpp"
#include "library/tiles.hpp"
#include "state/state.hpp"

namespace morvik {

namespace {

// Caps the filter buttons made, not the filters looked at.
constexpr size_t kFilterLimit = 200;

const std::string& entry_name(const NamePair& p) { return p.name; }

// A name as an item's label shows it.
std::string label_of(std::string_view name) { return std::string(outside_name(name)); }

// The name a button sends OBS for an item the keys show as `shown`: the
// whole name OBS's lists keep under the item's segment when its shown name
// may differ (cut, or without its control characters), else the shown
// name. None when the lists no longer hold a name shown cut, or when it is
// longer than any verb sends OBS: no button could reach that item.
std::optional<std::string> whole_name(const std::unordered_map<std::string, std::string>& long_names,
                                      const std::string& id, const std::string& shown) {
    auto it = long_names.find(id);
    // Nothing under this id means either that the shown name is already whole or that the lists
    // have lost it. Only a name that can't have been cut may go out as shown.
    if (it == long_names.end()) return outside_name_may_be_cut(shown) ? std::nullopt : std::optional(shown);
    // The limit counts characters, not bytes, so names in multi-byte scripts get the same room as
    // ASCII ones.
    if (char_count(it->second) > obs::kNameMost) return std::nullopt;
    return it->second;
}

// Each entry's name becomes the whole name its button sends; an entry
// without one leaves. `pair_of` gives an entry's name pair.
template <class T, class PairOf = std::identity>
void whole_names(std::vector<T>& list, const std::unordered_map<std::string, std::string>& long_names,
                 PairOf pair_of = {}) {
    // The entries that stay keep their relative order, so the sort obs_group did beforehand on the
    // shown names still stands.
    std::erase_if(list, [&](T& e) {
        NamePair& p = pair_of(e);
        std::optional<std::string> whole = whole_name(long_names, p.id, p.name);
        if (whole) p.name = std::move(*whole);
        return !whole;
    });
}

Json do_settings(std::string_view what) {
    Json s = Json::object();
    s["do"] = what;
    return s;
}

Json text_settings(std::string_view key, std::string_view value) {
    Json s = Json::object();
    s[std::string(key)] = value;
    return s;
}

// Reads no state, so the row is the same whether or not OBS is connected. Pause shares the verb
// "obs.record" with Record and differs only in "do". Save replay gets no LitPair, as it is a
// single act with no on state to show.
Json outputs_row() {
    Json items = Json::array();
    items.push_back(lib_tile_button_owned("obs_stream", "Stream", "broadcast", "obs.stream", do_settings("toggle"),
                                          LitPair{"obs.streaming", std::string(kLitRed)}));
    items.push_back(lib_tile_button_owned("obs_record", "Record", "record", "obs.record", do_settings("toggle"),
                                          LitPair{"obs.recording", std::string(kLitRed)}));
    items.push_back(lib_tile_button_owned("obs_pause", "Pause recording", "record", "obs.record", do_settings("pause"),
                                          LitPair{"obs.record_paused", std::string(kLitAmber)}));
    items.push_back(lib_tile_button_owned("obs_replay", "Replay buffer", "record", "obs.replay",
                                          do_settings("toggle"), LitPair{"obs.replay", std::string(kLitAmber)}));
    items.push_back(lib_tile_button_owned("obs_save", "Save replay", "check", "obs.replay", do_settings("save")));
    items.push_back(lib_tile_button_owned("obs_vcam", "Virtual camera", "monitor", "obs.virtualcam",
                                          do_settings("toggle"), LitPair{"obs.virtualcam", "#22D3EE"}));
    return library_row("obs_outputs", "Stream and record", std::move(items));
}

// One tile with a blank scene and source serves for all sources, so obs_read collects no source
// list.
Json sources_row() {
    Json settings = Json::object();
    settings["scene"] = "";
    settings["source"] = "";
    settings["do"] = "toggle";
    return library_row("obs_sources", "Sources",
                       Json::array({lib_tile_setup("obs_source", "Show or hide a source", "monitor", "obs.source",
                                                   std::move(settings))}));
}

// The two extra places are for the studio mode and transition buttons, which are there even
// without scenes.
Json studio_row(const std::vector<NamePair>& scenes) {
    Json items = lib_items_reserved(scenes.size() + 2);
    items.push_back(lib_tile_button_owned("obs_studio", "Studio mode", "monitor", "obs.studio", do_settings("toggle"),
                                          LitPair{"obs.studio", std::string(kLitPurple)}));
    items.push_back(lib_tile_button_owned("obs_take", "Transition to program", "bolt", "obs.transition_now",
                                          Json::object()));
    // A scene with id "intro" and name "Intro" gives the item "obs_preview_intro", listed as
    // "Preview Intro" and lit by "obs.scene.intro.preview". The tile itself shows just "Intro",
    // with PREVIEW as its badge.
    for (const NamePair& s : scenes) {
        const std::string label = label_of(s.name);
        Json item = lib_tile_button_owned("obs_preview_" + s.id, "Preview " + label, "monitor", "obs.preview",
                                          text_settings("scene", s.name),
                                          LitPair{"obs.scene." + s.id + ".preview", std::string(kLitGreen)});
        Json& style = item["tile"]["style"];
        style["label"] = label;
        style["badge"] = "PREVIEW";
        items.push_back(std::move(item));
    }
    return library_row("obs_studio", "Studio mode", std::move(items));
}

Json capture_row() {
    Json items = Json::array();
    items.push_back(
        lib_tile_button_owned("obs_screenshot", "Screenshot", "monitor", "obs.screenshot", Json::object()));
    items.push_back(lib_tile_button_owned("obs_chapter", "Chapter marker", "record", "obs.chapter",
                                          text_settings("name", "")));
    return library_row("obs_capture", "Screenshots and chapters", std::move(items));
}

}  // namespace

ObsRead obs_read(const StateTree& t) {
    ObsRead r;
    // A missing flag is not equal to true, so it reads as not connected.
    r.connected = state_get_bool(t, "obs.connected") == true;
    r.scenes = state_name_pairs(t, "obs.scene.");
    std::vector<NamePair> inputs = state_name_pairs(t, "obs.input.");
    r.inputs.reserve(inputs.size());
    std::string key;
    for (NamePair& p : inputs) {
        key.assign("obs.input.").append(p.id);
        // One buffer serves both lookups. For id "mic" it holds "obs.input.mic.muted", is cut back
        // to "obs.input.mic" and becomes "obs.input.mic.playing"; without the cut the second
        // lookup would ask for "obs.input.mic.muted.playing".
        const size_t base = key.size();
        const bool muted = state_get(t, key.append(".muted")) != nullptr;
        key.resize(base);
        const bool playing = state_get(t, key.append(".playing")) != nullptr;
        // Moving the pair comes last, since the keys above are built from p.id.
        r.inputs.push_back(ObsInputRead{std::move(p), muted, playing});
    }
    std::vector<NamePair> filters = state_name_pairs(t, "obs.filter.");
    r.filters.reserve(filters.size());
    for (NamePair& p : filters) {
        key.assign("obs.filter.").append(p.id).append(".source");
        const Json* source = state_get(t, key);
        std::optional<std::string> text;
        // A source that is missing or isn't text leaves `text` empty. The filter is still recorded
        // here, and obs_filter_items_build skips it.
        if (source && source->is_string()) text = source->get<std::string>();
        r.filters.push_back(ObsFilterRead{std::move(p), std::move(text)});
    }
    r.transitions = state_name_pairs(t, "obs.transition.");
    r.collections = state_name_pairs(t, "obs.collection.");
    r.profiles = state_name_pairs(t, "obs.profile.");
    return r;
}

Json obs_scene_items_build(const std::vector<NamePair>& scenes) {
    Json items = lib_items_reserved(scenes.size());
    for (const NamePair& s : scenes)
        items.push_back(lib_tile_button_owned("obs_scene_" + s.id, label_of(s.name), "monitor", "obs.scene",
                                              text_settings("scene", s.name),
                                              LitPair{"obs.scene." + s.id + ".live", std::string(kLitGreen)}));
    return items;
}

Json obs_mute_items_build(const std::vector<ObsInputRead>& inputs) {
    Json items = lib_items_reserved(inputs.size() + 1);  // room for "obs_volume"
    for (const ObsInputRead& in : inputs) {
        // Asks whether the key exists, not whether the input is muted: one that is unmuted right
        // now still gets its button.
        if (!in.muted) continue;
        const NamePair& p = in.entry;
        Json settings = text_settings("input", p.name);
        settings["do"] = "toggle";
        const std::string label = label_of(p.name);
        Json item = lib_tile_button_owned("obs_mute_" + p.id, "Mute " + label, "mic", "obs.mute", std::move(settings),
                                          LitPair{"obs.input." + p.id + ".muted", std::string(kLitRed)});
        Json& tile = item["tile"];
        tile["style"]["label"] = label;
        tile["style"]["badge"] = "OBS";
        // Counts on the LitPair passed above having made the first feedback rule, to which the
        // crossed icon is added.
        tile["feedback"][0]["set"]["icon"] = "mic_off";
        items.push_back(std::move(item));
    }
    return items;
}

// Filters without a source don't use up the limit. With a limit of 2 and filters A (no source), B,
// C and D, the result holds B and C. A limit of 0 gives an empty array.
Json obs_filter_items_build(const std::vector<ObsFilterRead>& filters, size_t limit) {
    Json items = Json::array();
    for (const ObsFilterRead& f : filters) {
        if (items.size() >= limit) break;
        if (!f.source) continue;
        const NamePair& p = f.entry;
        Json settings = Json::object();
        settings["source"] = *f.source;
        settings["filter"] = p.name;
        settings["do"] = "toggle";
        const std::string label = label_of(p.name);
        const std::string source = label_of(*f.source);
        // The item's label names both filter and source, because several sources may have filters
        // of the same name; the tile splits the two into label and badge.
        Json item = lib_tile_button_owned("obs_filter_" + p.id, label + " on " + source, "bolt", "obs.filter",
                                          std::move(settings),
                                          LitPair{"obs.filter." + p.id + ".on", std::string(kLitAmber)});
        Json& style = item["tile"]["style"];
        style["label"] = label;
        style["badge"] = source;
        items.push_back(std::move(item));
    }
    return items;
}

Json obs_media_items_build(const std::vector<ObsInputRead>& inputs) {
    struct Step {
        const char* suffix;
        const char* label;
        const char* icon;
        const char* badge;  // nullptr: none
        const char* what;
    };
    // The suffix keeps the three ids of one input apart: id "clip" gives "obs_media_clip",
    // "obs_media_clip_restart" and "obs_media_clip_stop".
    static constexpr Step kSteps[] = {
        {"", "Play / pause ", "play_pause", nullptr, "play_pause"},
        {"_restart", "Restart ", "previous", "RESTART", "restart"},
        {"_stop", "Stop ", "power", "STOP", "stop"},
    };
    Json items = Json::array();
    for (const ObsInputRead& in : inputs) {
        // Again the key's presence decides, so media that is paused or stopped keeps its buttons
        // as long as the key is there.
        if (!in.playing) continue;
        const NamePair& p = in.entry;
        const std::string label = label_of(p.name);
        for (const Step& step : kSteps) {
            Json settings = text_settings("input", p.name);
            settings["do"] = step.what;
            std::optional<LitPair> lit;
            // A missing badge also marks the step that lights up, so a new step without a badge
            // would light with ".playing" too.
            if (!step.badge) lit = LitPair{"obs.input." + p.id + ".playing", std::string(kLitGreen)};
            Json item = lib_tile_button_owned("obs_media_" + p.id + step.suffix, step.label + label, step.icon,
                                              "obs.media", std::move(settings), std::move(lit));
            Json& style = item["tile"]["style"];
            style["label"] = label;
            if (step.badge) style["badge"] = step.badge;
            items.push_back(std::move(item));
        }
    }
    return items;
}

GroupBody obs_group(const LibraryLateInputs& in) {
    // The entries come in key order, copied under the state tree's lock;
    // they are sorted here, after it.
    ObsRead& r = in.reads.obs;
    // Sorting goes by the names as shown, before the whole names replace them.
    name_pairs_sort(r.scenes);
    by_name_sort(r.inputs, [](const ObsInputRead& i) -> const std::string& { return entry_name(i.entry); });
    by_name_sort(r.filters, [](const ObsFilterRead& f) -> const std::string& { return entry_name(f.entry); });
    // The keys show long names cut; the buttons send OBS the whole names.
    const obs::LongNames& whole = in.lists.obs;
    whole_names(r.scenes, whole.scenes);
    whole_names(r.inputs, whole.inputs, [](ObsInputRead& i) -> NamePair& { return i.entry; });
    // Filters need their own pass because a button sends two names, the source's and the filter's.
    // The list holds them as a pair, source first, and both must be usable or the filter leaves.
    std::erase_if(r.filters, [&](ObsFilterRead& f) {
        if (!f.source) return false;  // left out by the builder
        auto it = whole.filters.find(f.entry.id);
        // With no pair listed, the shown names serve only if neither of them can have been cut.
        if (it == whole.filters.end())
            return outside_name_may_be_cut(f.entry.name) || outside_name_may_be_cut(*f.source);
        if (char_count(it->second.first) > obs::kNameMost || char_count(it->second.second) > obs::kNameMost)
            return true;
        // Both names are replaced together, so the button never mixes a whole name with a
        // shortened one.
        f.source = it->second.first;
        f.entry.name = it->second.second;
        return false;
    });
    whole_names(r.transitions, whole.transitions);
    whole_names(r.collections, whole.collections);
    whole_names(r.profiles, whole.profiles);

    GroupBody body;
    Json scenes = obs_scene_items_build(r.scenes);
    // An empty scene list leaves the row out, while the rows for outputs, audio and sources are
    // always added.
    if (!scenes.empty()) body.rows.push_back(library_row("obs_scenes", "Switch to a scene", std::move(scenes)));
    body.rows.push_back(outputs_row());
    Json audio = obs_mute_items_build(r.inputs);
    Json volume = Json::object();
    volume["input"] = "";
    volume["db"] = 0u;
    // Added after the mutes, in the place obs_mute_items_build reserved, so the audio row has at
    // least this tile.
    audio.push_back(lib_tile_setup("obs_volume", "Set a volume", "vol_up", "obs.volume", std::move(volume)));
    body.rows.push_back(library_row("obs_audio", "Audio", std::move(audio)));
    body.rows.push_back(sources_row());
    // Everything below is for a connected OBS only. The rows above are already in the body and go
    // out together with the note.
    if (!r.connected) {
        body.note =
            "OBS isn't connected. Open OBS, or check its setup with the gear beside OBS Studio. Your scenes and audio "
            "sources appear here once it is.";
        return body;
    }
    body.rows.push_back(studio_row(r.scenes));
    // Transitions, collections and profiles are moved, as nothing reads them afterwards. Scenes
    // and inputs are only lent to their builders, because each of those lists feeds two rows.
    Json transitions = lib_items_from_name_pairs(std::move(r.transitions), "obs.transition.", "obs_transition",
                                                 "obs.transition", "transition", "bolt");
    if (!transitions.empty()) body.rows.push_back(library_row("obs_transitions", "Transitions", std::move(transitions)));
    Json filters = obs_filter_items_build(r.filters, kFilterLimit);
    if (!filters.empty()) body.rows.push_back(library_row("obs_filters", "Filters", std::move(filters)));
    Json media = obs_media_items_build(r.inputs);
    if (!media.empty()) body.rows.push_back(library_row("obs_media", "Media sources", std::move(media)));
    Json collections = lib_items_from_name_pairs(std::move(r.collections), "obs.collection.", "obs_collection",
                                                 "obs.collection", "collection", "monitor");
    // A single collection leaves nothing to switch to. The count is taken after unreachable names
    // were dropped, so two collections of which one was dropped give no row. Profiles follow the
    // same rule.
    if (collections.size() >= 2)
        body.rows.push_back(library_row("obs_collections", "Scene collections", std::move(collections)));
    Json profiles = lib_items_from_name_pairs(std::move(r.profiles), "obs.profile.", "obs_profile", "obs.profile",
                                              "profile", "gear");
    if (profiles.size() >= 2) body.rows.push_back(library_row("obs_profiles", "Profiles", std::move(profiles)));
    body.rows.push_back(capture_row());
    return body;
}

}  // namespace morvik
