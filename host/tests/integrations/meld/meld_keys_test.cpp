// Meld Studio's model: the four lists, their order and caps, and the state
// keys made from them, gone items' keys nulled and then gone.
#include <gtest/gtest.h>

#include "integrations/meld/keys.hpp"
#include "integrations/meld/settings.hpp"
#include "state/state.hpp"

namespace morvik {
namespace {

// Takes extra by value, so each call fills its own copy. The type is written last and wins over a
// "type" already in extra.
Json item(std::string type, Json extra = Json::object()) {
    extra["type"] = std::move(type);
    return extra;
}

// Wraps the members the way meld_model_read and meld_model_apply take them: an object whose
// "items" maps each id to its item.
Json model(Json items) { return Json{{"items", std::move(items)}}; }

// Keeps the list's own order, so comparing the result checks sorting and membership together. A
// dropped item shows as a missing id.
std::vector<std::string> ids_of(const auto& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.id);
    return out;
}

// A key that is not in the tree reads as the string "absent", while a retired key is still there
// with the value null. The tests below need the two told apart, because a gone item's keys pass
// through null before they leave.
Json key(MeldHandle& h, std::string_view k) {
    return h.state->with([&](StateTree& t) {
        const Json* v = state_get(t, k);
        return v ? *v : Json("absent");
    });
}

// Index comes first and the id breaks ties: "a", "d" and "e" share index 1 and stand in id order,
// then "b" with 2. "c" and "f" have no usable index and are ordered by id alone.
TEST(MeldModel, ScenesByIndexThenIdWithoutIndexLast) {
    MeldLists l = meld_model_read(model({{"b", item("scene", {{"index", 2}})},
                                         {"a", item("scene", {{"index", 1}})},
                                         {"c", item("scene")},
                                         {"e", item("scene", {{"index", 1}})},
                                         {"d", item("scene", {{"index", 1.0}})},
                                         {"f", item("scene", {{"index", 1.5}})}}));
    // "d"'s index written 1.0 is 1; "f"'s is not an integer, so it sorts with
    // "c" after the others.
    EXPECT_EQ(ids_of(l.scenes), (std::vector<std::string>{"a", "d", "e", "b", "c", "f"}));
}

// A layer's first sort key is the place of its parent scene in the sorted scene list, and its own
// index counts only within that scene.
TEST(MeldModel, LayersFollowTheirScenesPlace) {
    MeldLists l = meld_model_read(model({{"s1", item("scene", {{"index", 0}})},
                                         {"s2", item("scene", {{"index", 1}})},
                                         {"a", item("layer", {{"parent", "s2"}, {"index", 0}})},
                                         {"b", item("layer", {{"parent", "s1"}, {"index", 9}})},
                                         {"c", item("layer", {{"parent", "nowhere"}, {"index", -5}})},
                                         {"d", item("layer", {{"parent", "s1"}, {"index", 3}})},
                                         {"e", item("layer", {{"parent", " s2 "}})}}));
    // Under s1 the indexes 3 and 9 give "d", "b". Under s2 "a" has index 0 and "e" has none, so
    // "e" follows. "c" names a scene that is not in the model and comes last, although its -5 is
    // the smallest index of all.
    EXPECT_EQ(ids_of(l.layers), (std::vector<std::string>{"d", "b", "a", "e", "c"}));
    EXPECT_EQ(l.layers[3].parent, "s2");  // trimmed
}

// An unusable parent is treated differently by kind: an effect is dropped without one, while a
// track is kept and counts as having no parent. Items of an unknown type, and items whose own id
// is malformed, reach no list.
TEST(MeldModel, EffectsByNameTracksUnparentedFirst) {
    MeldLists l = meld_model_read(model({{"e1", item("effect", {{"parent", "L"}, {"name", "Zoom"}})},
                                         {"e2", item("effect", {{"parent", "L"}, {"name", "Blur"}})},
                                         {"e3", item("effect", {{"parent", ""}, {"name", "Gone"}})},
                                         {"e4", item("effect", {{"parent", "a b"}, {"name", "Gone"}})},
                                         {"t1", item("track", {{"parent", "L"}, {"name", "Alpha"}})},
                                         {"t2", item("track", {{"name", "Zed"}})},
                                         {"t3", item("track", {{"name", "Mic"}, {"parent", "bad id!"}})},
                                         {"x", item("camera")},
                                         {"bad id", item("scene")}}));
    // "e3" has an empty parent and "e4" one with a space in it, so both are left out. The other
    // two sort by name, Blur before Zoom.
    EXPECT_EQ(ids_of(l.effects), (std::vector<std::string>{"e2", "e1"}));
    // The parentless "Mic" and "Zed" come first in name order. "Alpha" would lead by name, but it
    // has a parent and so follows them.
    EXPECT_EQ(ids_of(l.tracks), (std::vector<std::string>{"t3", "t2", "t1"}));
    // The malformed "bad id!" is stored as no parent at all, not as the text that was sent.
    EXPECT_EQ(l.tracks[0].parent, std::nullopt);
    EXPECT_EQ(l.tracks[2].parent, std::optional<std::string>("L"));
    EXPECT_TRUE(l.scenes.empty());
}

// A name that is blank, not a string or missing becomes the word for the item's kind, so the lists
// never show an empty name here.
TEST(MeldModel, NamesFallBackAndAreCut) {
    std::string seventy(70, 'n');
    MeldLists l = meld_model_read(model({{"s", item("scene", {{"name", "   "}})},
                                         {"l", item("layer", {{"parent", "s"}, {"name", 5}})},
                                         {"e", item("effect", {{"parent", "l"}})},
                                         {"t", item("track", {{"name", "  " + seventy}})}}));
    EXPECT_EQ(l.scenes[0].name, "Scene");
    EXPECT_EQ(l.layers[0].name, "Layer");
    EXPECT_EQ(l.effects[0].name, "Effect");
    // Trimming happens before the cut. Cutting the 72 characters to 64 first and trimming
    // afterwards would leave only 62 of the letters.
    EXPECT_EQ(l.tracks[0].name, std::string(64, 'n'));
}

// Two separate limits are checked: how many members of "items" are looked at, and how many entries
// a list keeps once it is sorted.
TEST(MeldModel, WalksTheFirst1600MembersAndKeeps400) {
    Json items = Json::object();
    // Ids sort as written: "i0000" … "i1999".
    for (int i = 0; i < 2000; ++i) {
        // Four digits, the letter and the terminator take 6 bytes, so 8 are enough for every i
        // below 2000.
        char id[8];
        std::snprintf(id, sizeof id, "i%04d", i);
        items[id] = item("track", {{"name", id}});
    }
    // Name and id are the same text here, so sorting by name keeps the order of the walk and the
    // last track kept is number 399.
    MeldLists l = meld_model_read(model(items));
    ASSERT_EQ(l.tracks.size(), 400u);
    EXPECT_EQ(l.tracks.back().id, "i0399");

    Json scenes = Json::object();
    // Indexes run against the ids: s0 gets 449, s49 gets 400, s50 gets 399 and s449 gets 0.
    // Keeping the first 400 after sorting therefore leaves indexes 0 to 399, which a cut made
    // during the walk would not.
    for (int i = 0; i < 450; ++i) scenes["s" + std::to_string(i)] = item("scene", {{"index", 449 - i}});
    l = meld_model_read(model(scenes));
    ASSERT_EQ(l.scenes.size(), 400u);
    // The 50 with the largest indexes (s0 … s49) are dropped.
    for (const auto& s : l.scenes) EXPECT_GE(std::stoi(s.id.substr(1)), 50) << s.id;

    items = Json::object();
    for (int i = 0; i < 2000; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "i%04d", i);
        // The first 1600 members are of a type no list takes, yet they use up the walk. The 400
        // scenes behind them are never reached, so the scene list stays empty.
        items[id] = i < 1600 ? item("camera") : item("scene");
    }
    EXPECT_TRUE(meld_model_read(model(items)).scenes.empty());
}

// Follows one handle through several models, so each block depends on the tree the block before it
// left.
TEST(MeldModel, ApplyPublishesKeysAndGoneItemsKeysLeave) {
    auto h = meld_new(state_handle_new());
    // "staged" is the string "yes", not a boolean, and is published as false. The id "Scene-A"
    // turns into the key part "scene_a", lower case with "_" for "-".
    meld_model_apply(*h, model({{"Scene-A", item("scene", {{"name", "Intro"}, {"current", true}, {"staged", "yes"}})},
                                {"L1", item("layer", {{"parent", "Scene-A"}, {"visible", true}})},
                                {"E1", item("effect", {{"parent", "L1"}, {"enabled", true}})},
                                {"Mic-1", item("track", {{"name", "Mic"}, {"muted", true}, {"monitoring", false}})}}));
    EXPECT_EQ(key(*h, "meld.scene.scene_a.name"), "Intro");
    EXPECT_EQ(key(*h, "meld.scene.scene_a.live"), true);
    EXPECT_EQ(key(*h, "meld.scene.scene_a.staged"), false);
    EXPECT_EQ(key(*h, "meld.layer.l1.visible"), true);
    EXPECT_EQ(key(*h, "meld.effect.e1.on"), true);
    EXPECT_EQ(key(*h, "meld.track.mic_1.name"), "Mic");
    EXPECT_EQ(key(*h, "meld.track.mic_1.muted"), true);
    EXPECT_EQ(meld_lists(*h).tracks.at(0).id, "Mic-1");  // the id as Meld Studio gave it
    // The model does not write a level, so it is put there by hand. It shows that retiring a track
    // clears the keys others added under it, not just the three the model writes.
    h->state->with([](StateTree& t) { state_set(t, "meld.track.mic_1.level", 0.5); });

    // Everything but the scene goes: its keys, the level too, are null for
    // the surfaces' next tick, and leave the tree once the tick took that.
    meld_model_apply(*h, model({{"Scene-A", item("scene", {{"name", "Intro"}, {"current", true}})}}));
    for (const char* k : {"meld.layer.l1.name", "meld.layer.l1.visible", "meld.effect.e1.on", "meld.track.mic_1.name",
                          "meld.track.mic_1.muted", "meld.track.mic_1.monitoring", "meld.track.mic_1.level"})
        EXPECT_EQ(key(*h, k), nullptr) << k;
    EXPECT_EQ(key(*h, "meld.scene.scene_a.name"), "Intro");
    // Stands in for the tick: it removes the keys that were nulled, and after it they read as
    // "absent" instead of null.
    h->state->with([](StateTree& t) { state_retired_drop(t); });
    for (const char* k : {"meld.layer.l1.name", "meld.effect.e1.on", "meld.track.mic_1.name", "meld.track.mic_1.level"})
        EXPECT_EQ(key(*h, k), "absent") << k;
    EXPECT_EQ(key(*h, "meld.scene.scene_a.live"), true);

    // A later model without it writes nothing again.
    uint64_t before = h->state->with([](StateTree& t) { return t.change_count; });
    // The mic's keys are already out of the tree. Nulling them a second time would raise
    // change_count, and so would rewriting the scene's unchanged values.
    meld_model_apply(*h, model({{"Scene-A", item("scene", {{"name", "Intro"}, {"current", true}})}}));
    EXPECT_EQ(h->state->with([](StateTree& t) { return t.change_count; }), before);

    // It comes back: its keys are written anew.
    meld_model_apply(*h, model({{"Mic-1", item("track", {{"name", "Mic"}})}}));
    EXPECT_EQ(key(*h, "meld.track.mic_1.name"), "Mic");
    // The new item carries no "muted", so the key starts at false and does not bring back the true
    // it held before it left.
    EXPECT_EQ(key(*h, "meld.track.mic_1.muted"), false);
    // This model lists only the track, so now the scene is the gone item and its keys are at the
    // null stage.
    EXPECT_EQ(key(*h, "meld.scene.scene_a.name"), nullptr);
    EXPECT_EQ(key(*h, "meld.scene.scene_a.live"), nullptr);
}

// Models that rename everything without end leave only the current model's
// keys, however many came before.
// Ids that differ only in case or in "-" and "_" are different items with
// keys of their own (the id that is its own slug keeps it), and applying the
// same model again changes nothing.
TEST(MeldModel, IdsSharingASlugKeepKeysOfTheirOwn) {
    auto h = meld_new(state_handle_new());
    const Json m = model({{"Mic", item("track", {{"name", "Mic"}, {"muted", true}})},
                          {"mic", item("track", {{"name", "Desk mic"}})},
                          {"Cam-1", item("scene", {{"name", "Cam"}})},
                          {"cam_1", item("scene", {{"name", "Cam two"}})},
                          {"solo", item("scene", {{"name", "Solo"}})}});
    meld_model_apply(*h, m);
    const MeldLists l = meld_lists(*h);
    // Finds the key part an item was given by its exact id, and gives "none" when no item has that
    // id.
    auto key_of = [](const auto& list, std::string_view id) {
        for (const auto& e : list)
            if (e.id == id) return e.key;
        return std::string("none");
    };
    // "Mic" sorts before "mic" and is met first, yet "mic" gets the plain key. Being its own slug
    // decides this, not the order of the walk.
    EXPECT_EQ(key_of(l.tracks, "mic"), "mic");
    EXPECT_EQ(key_of(l.scenes, "cam_1"), "cam_1");
    EXPECT_EQ(key_of(l.scenes, "solo"), "solo");
    // The other item of each pair gets the shared slug, two underscores and a further part. Only
    // the prefix is checked, and the whole key is taken from the list for the lookups below.
    const std::string mic = key_of(l.tracks, "Mic"), cam = key_of(l.scenes, "Cam-1");
    EXPECT_TRUE(mic.starts_with("mic__")) << mic;
    EXPECT_TRUE(cam.starts_with("cam_1__")) << cam;
    EXPECT_EQ(key(*h, "meld.track.mic.name"), "Desk mic");
    EXPECT_EQ(key(*h, "meld.track.mic.muted"), false);
    EXPECT_EQ(key(*h, "meld.track." + mic + ".name"), "Mic");
    EXPECT_EQ(key(*h, "meld.track." + mic + ".muted"), true);
    EXPECT_EQ(key(*h, "meld.scene.cam_1.name"), "Cam two");
    EXPECT_EQ(key(*h, "meld.scene." + cam + ".name"), "Cam");
    const uint64_t before = h->state->with([](StateTree& t) { return t.change_count; });
    // If the keys were shared or handed out differently on a second run, the two items would
    // overwrite each other and change_count would move.
    meld_model_apply(*h, m);
    EXPECT_EQ(h->state->with([](StateTree& t) { return t.change_count; }), before);
}

TEST(MeldModel, ModelsOfEverNewIdsKeepTheTreeSmall) {
    auto h = meld_new(state_handle_new());
    // Measured before any model, so that keys a new handle already has are not counted as the
    // items'.
    const size_t fresh = h->state->with([](StateTree& t) { return t.values.size(); });
    for (int n = 0; n < 300; ++n) {
        Json items = Json::object();
        // The round number is part of each id, so no id ever returns and each model retires all
        // the items of the one before.
        for (int i = 0; i < 10; ++i) items["T-" + std::to_string(n) + "-" + std::to_string(i)] = item("track");
        items["S-" + std::to_string(n)] = item("scene");
        meld_model_apply(*h, model(items));
        h->state->with([](StateTree& t) { state_retired_drop(t); });  // as each tick does
    }
    // 10 tracks of 3 keys and a scene of 3 keys.
    EXPECT_EQ(h->state->with([](StateTree& t) { return t.values.size(); }), fresh + 33);
}

// "items" arrives as an empty array instead of an object and is read as a model without items, so
// both earlier items are retired.
TEST(MeldModel, NoItemsEmptiesListsAndClearsEverything) {
    auto h = meld_new(state_handle_new());
    meld_model_apply(*h, model({{"s", item("scene")}, {"t", item("track")}}));
    meld_model_apply(*h, Json{{"items", Json::array()}});
    EXPECT_EQ(meld_lists(*h), MeldLists{});
    EXPECT_EQ(key(*h, "meld.scene.s.name"), nullptr);
    EXPECT_EQ(key(*h, "meld.track.t.name"), nullptr);
}

}  // namespace
}  // namespace morvik
