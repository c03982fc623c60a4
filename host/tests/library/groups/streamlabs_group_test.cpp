// The Streamlabs Desktop group: the rows by lists and connection, the fixed
// items and the scene and mute item forms.
#include <gtest/gtest.h>

#include "library/groups/streamlabs.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Checks the rows and note streamlabs_group makes from the slobs.connected key and the fixture's
// scene and source lists. The scene and audio rows depend on their lists alone, and the row of
// stream controls and the note on the key alone, so the cases vary them separately. A second test
// compares the items in full.
GroupBody build_streamlabs(const LibraryFixture& f) { return f.group(&streamlabs_group); }

}  // namespace

TEST(StreamlabsGroup, RowsFollowListsAndConnection) {
    struct Case {
        // Json and not bool, because a case may hold the number 1; null means that the key is not
        // set at all.
        Json connected;
        bool scenes, sources;
        std::vector<std::string> rows;
        bool note;
    };
    // Scenes come first, then the stream controls, then audio. With the value 1 both lists still
    // show, but the controls are missing and the note stays, since only the boolean true counts as
    // connected.
    const Case cases[] = {
        {Json(nullptr), false, false, {}, true},
        {Json(1), true, true, {"sl_scenes", "sl_audio"}, true},
        {Json(true), false, false, {"sl_show"}, false},
        {Json(true), true, true, {"sl_scenes", "sl_show", "sl_audio"}, false},
        {Json(true), false, true, {"sl_show", "sl_audio"}, false},
    };
    for (const Case& c : cases) {
        LibraryFixture f;
        if (!c.connected.is_null()) f.set("slobs.connected", c.connected);
        if (c.scenes) f.lists.streamlabs.scenes = {{"s1", "Live"}};
        if (c.sources) f.lists.streamlabs.sources = {{"m1", "Mic", false}};
        GroupBody b = build_streamlabs(f);
        EXPECT_EQ(ids_of(b.rows), c.rows) << c.connected;
        EXPECT_EQ(b.note, c.note ? "Streamlabs isn't connected. Open it, or check its setup with the gear beside "
                                   "Streamlabs Desktop. Your scenes and audio appear here once it is."
                                 : "");
    }
}

TEST(StreamlabsGroup, ItemForms) {
    LibraryFixture f;
    f.set("slobs.connected", true);
    // The first inner list is the scenes and the second the audio sources. Both ids hold
    // characters that cannot stay as they are in an item id.
    f.lists.streamlabs = {{{"scene_Ab-1", "Intro"}}, {{"src:Mic 1", "Desk mic", false}}};
    GroupBody b = build_streamlabs(f);
    ASSERT_EQ(b.rows.size(), 3u);
    // The scene's id becomes scene_ab_1 in the item id and the state key, lower case with the
    // hyphen replaced. The action still sends scene_Ab-1, the id as listed.
    EXPECT_EQ(b.rows[0]["items"][0], Json::parse(R"({"id":"sl_scene_scene_ab_1","label":"Intro","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Intro","icon":"monitor"},
      "triggers":{"down":[{"action":"slobs.scene","v":1,"settings":{"scene":"scene_Ab-1","name":"Intro"}}]},
      "feedback":[{"when":"slobs.scene.scene_ab_1.live","set":{"on":true,"bg":"#3DE0A0"}}]}})"));
    // The colon and the space both turn into underscores, so src:Mic 1 gives src_mic_1. The state
    // key says input, while the action's setting is called source.
    EXPECT_EQ(b.rows[2]["items"][0], Json::parse(R"({"id":"sl_mute_src_mic_1","label":"Mute Desk mic","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Desk mic","icon":"mic"},
      "triggers":{"down":[{"action":"slobs.mute","v":1,"settings":{"source":"src:Mic 1","name":"Desk mic","do":"toggle"}}]},
      "feedback":[{"when":"slobs.input.src_mic_1.muted","set":{"on":true,"bg":"#EF4444","icon":"mic_off"}}]}})"));
    // Stream and record toggle and light red from their own state keys. Saving a replay is a
    // single act, so it has no feedback.
    EXPECT_EQ(b.rows[1]["items"], Json::parse(R"([
      {"id":"sl_stream","label":"Start or stop streaming","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Stream","icon":"broadcast"},
        "triggers":{"down":[{"action":"slobs.stream","v":1,"settings":{"do":"toggle"}}]},
        "feedback":[{"when":"slobs.streaming","set":{"on":true,"bg":"#EF4444"}}]}},
      {"id":"sl_record","label":"Start or stop recording","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Record","icon":"record"},
        "triggers":{"down":[{"action":"slobs.record","v":1,"settings":{"do":"toggle"}}]},
        "feedback":[{"when":"slobs.recording","set":{"on":true,"bg":"#EF4444"}}]}},
      {"id":"sl_replay_save","label":"Save a replay","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Save replay","icon":"record"},
        "triggers":{"down":[{"action":"slobs.replay","v":1,"settings":{"do":"save"}}]}}}])"));
    EXPECT_EQ(b.rows[0]["name"], "Switch to a scene");
    EXPECT_EQ(b.rows[1]["name"], "Stream and record");
    EXPECT_EQ(b.rows[2]["name"], "Audio");
}
