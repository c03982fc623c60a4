// The Meld Studio group from its lists: rows by connection, a scene's row of
// layers and effects, the caps, the track row, and the one-pass index held
// to a plain scan of random lists.
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deck/deck_names.hpp"
#include "library/groups/meld.hpp"
#include "support/library_fixture.hpp"
#include "support/json_text.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Builds the group from the fixture's lists and its meld.connected flag. Tests that leave the flag
// unset get no output row, so a scene or a track is at index 0 there.
GroupBody build_meld(const LibraryFixture& f) { return f.group(&meld_group); }

constexpr const char* kClosedNote =
    "Meld Studio isn't connected. Open Meld Studio on this PC. Its scenes, layers and audio appear here once it is.";

// The item ids of each scene row as a scan of the whole lists per scene and
// per layer gives them.
std::vector<std::vector<std::string>> scanned(const MeldLists& l) {
    // One list of ids per scene: show and stage first, then each layer of the scene in list order
    // with its effects right after it. The caps are 100 scenes, 60 layers a scene and 20 effects a
    // layer.
    std::vector<std::vector<std::string>> rows;
    for (size_t s = 0; s < l.scenes.size() && s < 100; ++s) {
        const std::string k = slug(l.scenes[s].id);
        std::vector<std::string> ids = {"meld_" + k + "_show", "meld_" + k + "_stage"};
        size_t layers = 0;
        for (const MeldLayer& layer : l.layers) {
            // Parents are matched by raw id, not by slug. A layer past the cap is skipped before
            // its effects are looked at, so they go with it.
            if (layer.parent != l.scenes[s].id || layers == 60) continue;
            ++layers;
            ids.push_back("meld_" + slug(layer.id) + "_layer");
            // Counted anew for each layer, so a full layer takes nothing from the next. Two layers
            // with one id both list the same effects.
            size_t effects = 0;
            for (const MeldEffect& e : l.effects) {
                if (e.parent != layer.id || effects == 20) continue;
                ++effects;
                ids.push_back("meld_" + slug(e.id) + "_effect");
            }
        }
        rows.push_back(std::move(ids));
    }
    return rows;
}

}  // namespace

TEST(MeldGroup, RowsFollowConnectionAndLists) {
    LibraryFixture f;
    GroupBody closed = build_meld(f);
    // An empty array, not null: the two are unequal in nlohmann's comparison.
    EXPECT_EQ(closed.rows, Json::array());
    EXPECT_EQ(closed.note, kClosedNote);

    f.lists.meld.scenes = {{"s1", "Intro"}};
    f.lists.meld.tracks = {{"t1", "Mic", std::nullopt}};
    // With the lists filled but the flag a string or a number, the scene and track rows are there
    // while the output row is missing and the note stays. The boolean true below changes both.
    for (const Json& flag : {Json("true"), Json(1)}) {
        f.set("meld.connected", flag);
        GroupBody b = build_meld(f);
        EXPECT_EQ(ids_of(b.rows), (std::vector<std::string>{"meld_scene_s1", "meld_track_t1"})) << flag;
        EXPECT_EQ(b.note, kClosedNote);
    }
    f.set("meld.connected", true);
    GroupBody b = build_meld(f);
    EXPECT_EQ(ids_of(b.rows), (std::vector<std::string>{"meld_output", "meld_scene_s1", "meld_track_t1"}));
    EXPECT_EQ(b.note, "");
    // Scene and track rows carry a section, "Scenes" or "Audio"; this row has none.
    EXPECT_FALSE(b.rows[0].contains("section"));
    EXPECT_EQ(b.rows[0]["name"], "Streaming and recording");
    // Stream and record light up from state; the other five have no feedback key. Camera and
    // staged send empty settings rather than leaving the key out.
    EXPECT_EQ(b.rows[0]["items"], J(R"([
      {"id":"meld_stream","label":"Go live","size":[1,1],"tile":{"kind":"button","style":{"label":"Go live","icon":"broadcast"},
        "triggers":{"down":[{"action":"meld.stream","v":1,"settings":{"do":"toggle"}}]},
        "feedback":[{"when":"meld.streaming","set":{"on":true,"bg":"#EF4444"}}]}},
      {"id":"meld_record","label":"Record","size":[1,1],"tile":{"kind":"button","style":{"label":"Record","icon":"record"},
        "triggers":{"down":[{"action":"meld.record","v":1,"settings":{"do":"toggle"}}]},
        "feedback":[{"when":"meld.recording","set":{"on":true,"bg":"#EF4444"}}]}},
      {"id":"meld_clip","label":"Clip","size":[1,1],"tile":{"kind":"button","style":{"label":"Clip","icon":"record"},
        "triggers":{"down":[{"action":"meld.clip","v":1,"settings":{"seconds":30}}]}}},
      {"id":"meld_replay","label":"Replay","size":[1,1],"tile":{"kind":"button","style":{"label":"Replay","icon":"play_pause"},
        "triggers":{"down":[{"action":"meld.replay","v":1,"settings":{"do":"show"}}]}}},
      {"id":"meld_screenshot","label":"Screenshot","size":[1,1],"tile":{"kind":"button","style":{"label":"Screenshot","icon":"monitor"},
        "triggers":{"down":[{"action":"meld.screenshot","v":1,"settings":{"do":"landscape"}}]}}},
      {"id":"meld_camera","label":"Virtual camera","size":[1,1],"tile":{"kind":"button","style":{"label":"Virtual camera","icon":"monitor"},
        "triggers":{"down":[{"action":"meld.camera","v":1,"settings":{}}]}}},
      {"id":"meld_staged","label":"Show staged","size":[1,1],"tile":{"kind":"button","style":{"label":"Show staged","icon":"bolt"},
        "triggers":{"down":[{"action":"meld.staged","v":1,"settings":{}}]}}}])"));
}

TEST(MeldGroup, ASceneRowHoldsItsLayersEachFollowedByItsEffects) {
    LibraryFixture f;
    MeldLists& l = f.lists.meld;
    // "Main Scene" becomes main_scene in item ids and state keys but stays as it is in settings;
    // in the same way "L-1" becomes l_1.
    l.scenes = {{"Main Scene", "Main"}, {"empty", "Empty"}};
    // The parent of stray names no scene, so it gets no item, and neither does lost, the effect on
    // it. Standing between the two good layers, it also shows that a skipped layer does not end
    // the row.
    l.layers = {{"L-1", "Camera", "Main Scene"}, {"stray", "Stray", "no such scene"}, {"L-2", "Logo", "Main Scene"}};
    l.effects = {{"fx", "Blur", "L-1"}, {"lost", "Lost", "stray"}, {"nowhere", "Nowhere", "nothing"}};
    GroupBody b = build_meld(f);
    ASSERT_EQ(b.rows.size(), 2u);
    const Json main = b.rows[0];
    EXPECT_EQ(main["id"], "meld_scene_main_scene");
    EXPECT_EQ(main["name"], "Main");
    EXPECT_EQ(main["section"], "Scenes");
    // The effect of L-1 comes before L-2, so items are grouped by layer and not by kind.
    EXPECT_EQ(ids_of(main["items"]), (std::vector<std::string>{"meld_main_scene_show", "meld_main_scene_stage",
                                                               "meld_l_1_layer", "meld_fx_effect", "meld_l_2_layer"}));
    EXPECT_EQ(main["items"][0], J(R"({"id":"meld_main_scene_show","label":"Show Main","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Main","icon":"monitor"},
      "triggers":{"down":[{"action":"meld.scene","v":1,"settings":{"scene":"Main Scene","name":"Main","do":"show"}}]},
      "feedback":[{"when":"meld.scene.main_scene.live","set":{"on":true,"bg":"#EF4444"}}]}})"));
    EXPECT_EQ(main["items"][1], J(R"({"id":"meld_main_scene_stage","label":"Stage Main","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Main","icon":"monitor","badge":"STAGE"},
      "triggers":{"down":[{"action":"meld.scene","v":1,"settings":{"scene":"Main Scene","name":"Main","do":"stage"}}]},
      "feedback":[{"when":"meld.scene.main_scene.staged","set":{"on":true,"bg":"#3DE0A0"}}]}})"));
    EXPECT_EQ(main["items"][2], J(R"({"id":"meld_l_1_layer","label":"Show or hide Camera","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Camera","icon":"monitor"},
      "triggers":{"down":[{"action":"meld.layer","v":1,"settings":{"layer":"L-1","name":"Camera","do":"toggle"}}]},
      "feedback":[{"when":"meld.layer.l_1.visible","set":{"on":true,"bg":"#3DE0A0"}}]}})"));
    // The label names the layer too, while the settings identify just the effect.
    EXPECT_EQ(main["items"][3], J(R"({"id":"meld_fx_effect","label":"Blur on Camera","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Blur","icon":"bolt"},
      "triggers":{"down":[{"action":"meld.effect","v":1,"settings":{"effect":"fx","name":"Blur","do":"toggle"}}]},
      "feedback":[{"when":"meld.effect.fx.on","set":{"on":true,"bg":"#F59E0B"}}]}})"));
    // A scene with no layer still gets its row of two.
    EXPECT_EQ(ids_of(b.rows[1]["items"]), (std::vector<std::string>{"meld_empty_show", "meld_empty_stage"}));
}

TEST(MeldGroup, CapsOfScenesLayersEffectsAndTracks) {
    LibraryFixture f;
    MeldLists& l = f.lists.meld;
    // Each list runs over its cap. All layers are in s0 and all effects but one on l0, so a single
    // row shows both the layer and the effect cap.
    for (int s = 0; s < 101; ++s) l.scenes.push_back({fmt::format("s{}", s), fmt::format("Scene {}", s)});
    for (int i = 0; i < 61; ++i) l.layers.push_back({fmt::format("l{}", i), "Layer", "s0"});
    for (int i = 0; i < 21; ++i) l.effects.push_back({fmt::format("e{}", i), "Effect", "l0"});
    l.effects.push_back({"late", "Late", "l60"});  // on the 61st layer, which is not taken
    for (int t = 0; t < 101; ++t) l.tracks.push_back({fmt::format("t{}", t), "Track", std::nullopt});
    GroupBody b = build_meld(f);
    // 100 scenes and 100 tracks; with the flag unset there is no output row.
    ASSERT_EQ(b.rows.size(), 200u);
    const Json first = b.rows[0]["items"];
    // Show and stage are at 0 and 1, l0 at 2, e0 to e19 at 3 to 22, l1 at 23 and so on to l59 at
    // 81. An effect kept from the dropped layer would make the size 83.
    EXPECT_EQ(first.size(), 2u + 60u + 20u);
    EXPECT_EQ(first[first.size() - 1]["id"], "meld_l59_layer");
    EXPECT_EQ(first[22]["id"], "meld_e19_effect");
    EXPECT_EQ(first[23]["id"], "meld_l1_layer");
    EXPECT_EQ(b.rows[99]["id"], "meld_scene_s99");
    EXPECT_EQ(b.rows[100]["id"], "meld_track_t0");
    EXPECT_EQ(b.rows[199]["id"], "meld_track_t99");
}

TEST(MeldGroup, TrackRowIsMuteMonitorAndFader) {
    LibraryFixture f;
    f.lists.meld.tracks = {{"Track 1", "Mic", std::nullopt}};
    GroupBody b = build_meld(f);
    ASSERT_EQ(b.rows.size(), 1u);
    // The row id is meld_track_ plus the slug track_1, but item ids are meld_ plus the slug: the
    // "track" in meld_track_1_mute comes from the track's own id. Mute also swaps the icon while
    // it is lit.
    EXPECT_EQ(b.rows[0], J(R"({"id":"meld_track_track_1","name":"Mic","section":"Audio","hidden":false,"items":[
      {"id":"meld_track_1_mute","label":"Mute Mic","size":[1,1],"tile":{"kind":"button","style":{"label":"Mic","icon":"speaker"},
        "triggers":{"down":[{"action":"meld.mute","v":1,"settings":{"track":"Track 1","name":"Mic","do":"toggle"}}]},
        "feedback":[{"when":"meld.track.track_1.muted","set":{"on":true,"bg":"#EF4444","icon":"speaker_off"}}]}},
      {"id":"meld_track_1_monitor","label":"Monitor Mic","size":[1,1],
        "tile":{"kind":"button","style":{"label":"Mic","icon":"headphones","badge":"MONITOR"},
        "triggers":{"down":[{"action":"meld.monitor","v":1,"settings":{"track":"Track 1","name":"Mic","do":"toggle"}}]},
        "feedback":[{"when":"meld.track.track_1.monitoring","set":{"on":true,"bg":"#3DE0A0"}}]}},
      {"id":"meld_track_1_volume","label":"Volume","size":[5,1],"tile":{"kind":"fader",
        "style":{"label":"Mic","dir":"side"},"label_from":"meld.track.track_1.name",
        "value":{"read":"meld.track.track_1.level",
                 "write":{"action":"meld.gain","v":1,"settings":{"track":"Track 1","name":"Mic"}}}}}]})"));
}

// Random lists with shared, missing and repeated parents, over the caps:
// the index gives exactly what a scan per scene and per layer gives.
TEST(MeldGroup, IndexMatchesAScanOfRandomLists) {
    // A fixed seed repeats the same lists from run to run with one standard library. The standard
    // does not fix what the distributions return, so another library may give other lists.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 20; ++round) {
        MeldLists l;
        // Each size may be 0, and the scenes may pass their cap of 100.
        const int scenes = std::uniform_int_distribution<int>(0, 120)(rng);
        const int layers = std::uniform_int_distribution<int>(0, 900)(rng);
        const int effects = std::uniform_int_distribution<int>(0, 1500)(rng);
        auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n)(rng); };
        // Ids repeat now and then; a parent may name nothing.
        for (int i = 0; i < scenes; ++i) l.scenes.push_back({fmt::format("S{}", pick(scenes)), "Scene"});
        // A narrow range of parents fills scenes past the cap: 8 scenes give parents S0 to S4, so
        // 900 layers are about 180 for each. The + 2 allows parents that match nothing, as S0 to
        // S2 do when there is no scene.
        for (int i = 0; i < layers; ++i)
            l.layers.push_back({fmt::format("L{}", pick(layers)), "Layer", fmt::format("S{}", pick(scenes / 4 + 2))});
        // The same for effects: 80 layers give parents L0 to L12, so 1500 effects are about 115
        // for each, against a cap of 20. Effect ids are unique here, while those of scenes and
        // layers may repeat.
        for (int i = 0; i < effects; ++i)
            l.effects.push_back({fmt::format("E{}", i), "Effect", fmt::format("L{}", pick(layers / 8 + 2))});
        // Calls the scene part directly, so tracks and connection play no role.
        const Json rows = meld_scene_rows_build(l);
        const auto expected = scanned(l);
        // Fatal, so that the loop below cannot index past either side.
        ASSERT_EQ(rows.size(), expected.size());
        for (size_t r = 0; r < expected.size(); ++r) ASSERT_EQ(ids_of(rows[r]["items"]), expected[r]) << round << " " << r;
    }
}
