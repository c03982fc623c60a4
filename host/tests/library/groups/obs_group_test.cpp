// The OBS Studio group from state trees: the rows offered closed and
// connected, the name order and the key ids, inputs by their ".muted" and
// ".playing" keys, filters by their source and the filter cap, collections
// and profiles, and the item forms.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "library/groups/obs.hpp"
#include "support/library_fixture.hpp"
#include "support/json_text.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Builds the group from the fixture's tree and lists as they stand, so each call reflects the keys
// set up to then.
GroupBody build_obs(const LibraryFixture& f) { return f.group(&obs_group); }

constexpr const char* kClosedNote =
    "OBS isn't connected. Open OBS, or check its setup with the gear beside OBS Studio. Your scenes and audio "
    "sources appear here once it is.";

// Finds a row by its id, so tests don't depend on its position. A row that isn't offered comes
// back as null, which the filter test uses to check for absence.
Json row(const GroupBody& b, std::string_view id) { return by_id(b.rows, id); }

std::vector<std::string> item_ids(const GroupBody& b, std::string_view row_id) {
    return ids_of(row(b, row_id)["items"]);
}

}  // namespace

TEST(ObsGroup, RowsFollowTheConnectionFlag) {
    struct Case {
        Json connected;  // null: no key
        std::vector<std::string> rows;
    };
    // These three rows hold items that don't depend on anything OBS reports, so they are offered
    // while closed too.
    const std::vector<std::string> closed = {"obs_outputs", "obs_audio", "obs_sources"};
    const std::vector<std::string> open = {"obs_outputs", "obs_audio", "obs_sources", "obs_studio", "obs_capture"};
    // Only a boolean true counts as connected. The text "true" and the number 1 must give the
    // closed rows and the closed note, the same as a missing key.
    const Case cases[] = {
        {Json(nullptr), closed}, {Json("true"), closed}, {Json(1), closed}, {Json(false), closed}, {Json(true), open},
    };
    for (const Case& c : cases) {
        LibraryFixture f;
        // Null leaves the key out of the tree altogether, instead of storing a null under it.
        if (!c.connected.is_null()) f.set("obs.connected", c.connected);
        GroupBody b = build_obs(f);
        EXPECT_EQ(ids_of(b.rows), c.rows) << c.connected;
        EXPECT_EQ(b.note, c.connected == Json(true) ? "" : kClosedNote) << c.connected;
        // The volume item is there with no inputs known, connected or not, so the audio row is
        // never empty here.
        EXPECT_EQ(item_ids(b, "obs_audio"), std::vector<std::string>{"obs_volume"});
    }
    LibraryFixture f;
    f.set("obs.connected", true);
    GroupBody b = build_obs(f);
    // Connected but with no scenes: only the two fixed items remain, and no previews follow them.
    EXPECT_EQ(item_ids(b, "obs_studio"), (std::vector<std::string>{"obs_studio", "obs_take"}));
    // Pause uses the same action as Record with another "do", but lights from its own key,
    // obs.record_paused. Save replay is a single act with no state to show, so it has no feedback.
    EXPECT_EQ(row(b, "obs_outputs")["items"], J(R"([
      {"id":"obs_stream","label":"Stream","size":[1,1],"tile":{"kind":"button","style":{"label":"Stream","icon":"broadcast"},
        "triggers":{"down":[{"action":"obs.stream","v":1,"settings":{"do":"toggle"}}]},
        "feedback":[{"when":"obs.streaming","set":{"on":true,"bg":"#EF4444"}}]}},
      {"id":"obs_record","label":"Record","size":[1,1],"tile":{"kind":"button","style":{"label":"Record","icon":"record"},
        "triggers":{"down":[{"action":"obs.record","v":1,"settings":{"do":"toggle"}}]},
        "feedback":[{"when":"obs.recording","set":{"on":true,"bg":"#EF4444"}}]}},
      {"id":"obs_pause","label":"Pause recording","size":[1,1],"tile":{"kind":"button","style":{"label":"Pause recording","icon":"record"},
        "triggers":{"down":[{"action":"obs.record","v":1,"settings":{"do":"pause"}}]},
        "feedback":[{"when":"obs.record_paused","set":{"on":true,"bg":"#F59E0B"}}]}},
      {"id":"obs_replay","label":"Replay buffer","size":[1,1],"tile":{"kind":"button","style":{"label":"Replay buffer","icon":"record"},
        "triggers":{"down":[{"action":"obs.replay","v":1,"settings":{"do":"toggle"}}]},
        "feedback":[{"when":"obs.replay","set":{"on":true,"bg":"#F59E0B"}}]}},
      {"id":"obs_save","label":"Save replay","size":[1,1],"tile":{"kind":"button","style":{"label":"Save replay","icon":"check"},
        "triggers":{"down":[{"action":"obs.replay","v":1,"settings":{"do":"save"}}]}}},
      {"id":"obs_vcam","label":"Virtual camera","size":[1,1],"tile":{"kind":"button","style":{"label":"Virtual camera","icon":"monitor"},
        "triggers":{"down":[{"action":"obs.virtualcam","v":1,"settings":{"do":"toggle"}}]},
        "feedback":[{"when":"obs.virtualcam","set":{"on":true,"bg":"#22D3EE"}}]}}])"));
    // "setup" goes with settings that are still blank: the input is empty until someone picks one.
    // The level is the number 0, not text.
    EXPECT_EQ(row(b, "obs_audio")["items"][0], J(R"({"id":"obs_volume","label":"Set a volume","size":[1,1],"setup":true,
      "tile":{"kind":"button","style":{"label":"Set a volume","icon":"vol_up"},
      "triggers":{"down":[{"action":"obs.volume","v":1,"settings":{"input":"","db":0}}]}}})"));
    EXPECT_EQ(row(b, "obs_sources")["items"][0], J(R"({"id":"obs_source","label":"Show or hide a source","size":[1,1],
      "setup":true,"tile":{"kind":"button","style":{"label":"Show or hide a source","icon":"monitor"},
      "triggers":{"down":[{"action":"obs.source","v":1,"settings":{"scene":"","source":"","do":"toggle"}}]}}})"));
    // An action with nothing to set still carries an empty settings object, not null.
    EXPECT_EQ(row(b, "obs_studio")["items"][1]["tile"]["triggers"]["down"][0]["settings"], Json::object());
    // The chapter marker keeps an empty "name" in its settings, while the screenshot has no
    // settings at all.
    EXPECT_EQ(row(b, "obs_capture")["items"], J(R"([
      {"id":"obs_screenshot","label":"Screenshot","size":[1,1],"tile":{"kind":"button","style":{"label":"Screenshot","icon":"monitor"},
        "triggers":{"down":[{"action":"obs.screenshot","v":1,"settings":{}}]}}},
      {"id":"obs_chapter","label":"Chapter marker","size":[1,1],"tile":{"kind":"button","style":{"label":"Chapter marker","icon":"record"},
        "triggers":{"down":[{"action":"obs.chapter","v":1,"settings":{"name":""}}]}}}])"));
}

// The id is whatever stands between "obs.scene." and ".name", taken whole even when it is empty or
// has dots in it. Order comes from the names, not from the ids.
TEST(ObsGroup, ScenesInNameOrderWithTheirKeyIds) {
    LibraryFixture f;
    // Key order s1, s2, s3; "alpha" and "Alpha" tie and keep it.
    f.set("obs.scene.s1.name", "beta");
    f.set("obs.scene.s2.name", "alpha");
    f.set("obs.scene.s3.name", "Alpha");
    f.set("obs.scene..name", "Zed");            // an empty id
    f.set("obs.scene.a.b.name", "Gamma");       // a dotted id
    f.set("obs.scene.num.name", 7);             // not text: no entry
    f.set("obs.scene.gone.name", Json());       // a scene OBS dropped
    // A scene's other keys must not add a second entry for it.
    f.set("obs.scene.s1.live", true);
    // Closed, the scenes are still offered from the keys.
    GroupBody closed = build_obs(f);
    EXPECT_EQ(closed.note, kClosedNote);
    // Sorted without regard to case: alpha, Alpha, beta, Gamma, Zed. A case-sensitive sort would
    // put "Alpha", "Gamma" and "Zed" ahead of "alpha". The empty id leaves "obs_scene_" with
    // nothing after it, and the two entries without a text name are gone.
    EXPECT_EQ(item_ids(closed, "obs_scenes"), (std::vector<std::string>{"obs_scene_s2", "obs_scene_s3", "obs_scene_s1",
                                                                        "obs_scene_a.b", "obs_scene_"}));
    EXPECT_EQ(row(closed, "obs_scenes")["name"], "Switch to a scene");
    // When there are scenes, their row comes before the fixed ones.
    EXPECT_EQ(ids_of(closed.rows)[0], "obs_scenes");

    f.set("obs.connected", true);
    GroupBody b = build_obs(f);
    // Index 3 is "Gamma", after alpha, Alpha and beta. The action sends the scene's name, while
    // the feedback watches the key, dots included, so the two must not be swapped.
    EXPECT_EQ(row(b, "obs_scenes")["items"][3], J(R"({"id":"obs_scene_a.b","label":"Gamma","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Gamma","icon":"monitor"},
      "triggers":{"down":[{"action":"obs.scene","v":1,"settings":{"scene":"Gamma"}}]},
      "feedback":[{"when":"obs.scene.a.b.live","set":{"on":true,"bg":"#3DE0A0"}}]}})"));
    // Previews follow the two fixed items, in the same order as the scenes row.
    EXPECT_EQ(item_ids(b, "obs_studio"),
              (std::vector<std::string>{"obs_studio", "obs_take", "obs_preview_s2", "obs_preview_s3", "obs_preview_s1",
                                        "obs_preview_a.b", "obs_preview_"}));
    // The library label says "Preview alpha", but the tile shows just "alpha" with a badge. It
    // lights from the scene's "preview" key, not from "live".
    EXPECT_EQ(row(b, "obs_studio")["items"][2], J(R"({"id":"obs_preview_s2","label":"Preview alpha","size":[1,1],
      "tile":{"kind":"button","style":{"label":"alpha","icon":"monitor","badge":"PREVIEW"},
      "triggers":{"down":[{"action":"obs.preview","v":1,"settings":{"scene":"alpha"}}]},
      "feedback":[{"when":"obs.scene.s2.preview","set":{"on":true,"bg":"#3DE0A0"}}]}})"));
    EXPECT_EQ(row(b, "obs_studio")["items"][0]["tile"]["feedback"],
              J(R"([{"when":"obs.studio","set":{"on":true,"bg":"#A855F7"}}])"));
}

// An input is offered for muting if its "muted" key exists and as media if its "playing" key
// exists, whatever the value. One input can have both, and one with neither gets no item.
TEST(ObsGroup, InputsByTheirMutedAndPlayingKeys) {
    LibraryFixture f;
    f.set("obs.connected", true);
    f.set("obs.input.mic_aux.name", "Mic/Aux");
    // False still gives a mute item: the value is the state to show, not a sign that the input
    // can't be muted.
    f.set("obs.input.mic_aux.muted", false);
    f.set("obs.input.intro_video.name", "Intro Video");
    f.set("obs.input.intro_video.playing", Json());  // null counts: the key is there
    f.set("obs.input.both.name", "Both");
    f.set("obs.input.both.muted", Json());
    f.set("obs.input.both.playing", false);
    f.set("obs.input.camera.name", "Camera");  // neither key
    GroupBody b = build_obs(f);
    // "Both" sorts before "Mic/Aux", and the fixed volume item stays last. Neither the camera nor
    // the intro video has a "muted" key, so neither appears.
    EXPECT_EQ(item_ids(b, "obs_audio"), (std::vector<std::string>{"obs_mute_both", "obs_mute_mic_aux", "obs_volume"}));
    EXPECT_EQ(row(b, "obs_audio")["items"][1], J(R"({"id":"obs_mute_mic_aux","label":"Mute Mic/Aux","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Mic/Aux","icon":"mic","badge":"OBS"},
      "triggers":{"down":[{"action":"obs.mute","v":1,"settings":{"input":"Mic/Aux","do":"toggle"}}]},
      "feedback":[{"when":"obs.input.mic_aux.muted","set":{"on":true,"bg":"#EF4444","icon":"mic_off"}}]}})"));
    // Each media input gives three items in a row: play, restart, stop. The items are grouped by
    // input, not by verb.
    EXPECT_EQ(item_ids(b, "obs_media"),
              (std::vector<std::string>{"obs_media_both", "obs_media_both_restart", "obs_media_both_stop",
                                        "obs_media_intro_video", "obs_media_intro_video_restart",
                                        "obs_media_intro_video_stop"}));
    EXPECT_EQ(row(b, "obs_media")["name"], "Media sources");
    const Json media = row(b, "obs_media")["items"];
    // Index 3 is the first item of the second input, after the three of "Both".
    EXPECT_EQ(media[3], J(R"({"id":"obs_media_intro_video","label":"Play / pause Intro Video","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Intro Video","icon":"play_pause"},
      "triggers":{"down":[{"action":"obs.media","v":1,"settings":{"input":"Intro Video","do":"play_pause"}}]},
      "feedback":[{"when":"obs.input.intro_video.playing","set":{"on":true,"bg":"#3DE0A0"}}]}})"));
    // Restart and stop are one-off commands, so unlike play / pause they have no feedback.
    EXPECT_EQ(media[4], J(R"({"id":"obs_media_intro_video_restart","label":"Restart Intro Video","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Intro Video","icon":"previous","badge":"RESTART"},
      "triggers":{"down":[{"action":"obs.media","v":1,"settings":{"input":"Intro Video","do":"restart"}}]}}})"));
    EXPECT_EQ(media[5], J(R"({"id":"obs_media_intro_video_stop","label":"Stop Intro Video","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Intro Video","icon":"power","badge":"STOP"},
      "triggers":{"down":[{"action":"obs.media","v":1,"settings":{"input":"Intro Video","do":"stop"}}]}}})"));
}

TEST(ObsGroup, FiltersNeedTheirSourceAndStopAt200) {
    {
        LibraryFixture f;
        f.set("obs.connected", true);
        f.set("obs.filter.camera_color_correction.name", "Color Correction");
        f.set("obs.filter.camera_color_correction.source", "Camera");
        f.set("obs.filter.lost.name", "Lost");           // no source
        f.set("obs.filter.odd.name", "Odd");
        f.set("obs.filter.odd.source", 3);               // not text
        GroupBody b = build_obs(f);
        // Of the three filters only the one with a text source is left. The id uses the filter's
        // key segment, while the action sends the source and filter names.
        EXPECT_EQ(row(b, "obs_filters")["items"], J(R"([{"id":"obs_filter_camera_color_correction",
          "label":"Color Correction on Camera","size":[1,1],
          "tile":{"kind":"button","style":{"label":"Color Correction","icon":"bolt","badge":"Camera"},
          "triggers":{"down":[{"action":"obs.filter","v":1,"settings":{"source":"Camera","filter":"Color Correction","do":"toggle"}}]},
          "feedback":[{"when":"obs.filter.camera_color_correction.on","set":{"on":true,"bg":"#F59E0B"}}]}}])"));
    }
    {
        LibraryFixture f;
        f.set("obs.connected", true);
        f.set("obs.filter.lost.name", "Lost");
        // When its only filter has no source, the whole row is left out instead of being offered
        // empty.
        EXPECT_TRUE(row(build_obs(f), "obs_filters").is_null());
    }
    struct Case {
        int sourceless;  // of 250, every fourth from the start until this many
        size_t items;
    };
    // With 60 sourceless, the filters 0, 4, 8 up to 236 are dropped and 190 remain, below the cap.
    // This also fixes the order of the two steps: capping first would keep filters 0 to 199, of
    // which 50 lack a source, and leave 150 items.
    for (const Case c : {Case{0, 200}, Case{60, 190}}) {
        LibraryFixture f;
        f.set("obs.connected", true);
        int left = c.sourceless;
        for (int i = 0; i < 250; ++i) {
            // Keys in reverse of the name order, so a cap by key order shows.
            const std::string id = fmt::format("f{:03}", 249 - i);
            // For i = 0 the key is f249 and the name "Filter 000". A cap in key order would keep
            // the names 050 to 249 instead of 000 to 199.
            f.set("obs.filter." + id + ".name", fmt::format("Filter {:03}", i));
            // A filter that uses up one of the sourceless places gets only a name. The others get
            // a source as well.
            if (i % 4 == 0 && left > 0) --left;
            else f.set("obs.filter." + id + ".source", "Cam");
        }
        const Json items = row(build_obs(f), "obs_filters")["items"];
        ASSERT_EQ(items.size(), c.items) << c.sourceless;
        // Filter 000 is a multiple of four, so it is the first to lose its source, and the list
        // then starts at 001.
        EXPECT_EQ(items[0]["label"], c.sourceless ? "Filter 001 on Cam" : "Filter 000 on Cam");
        // 249 isn't a multiple of four and keeps its source, so it ends the uncapped list. With
        // all 250 sourced, the cap of 200 ends at 199.
        EXPECT_EQ(items[c.items - 1]["label"], c.sourceless ? "Filter 249 on Cam" : "Filter 199 on Cam");
    }
}

// The keys show long names cut to 64 characters: each item shows the cut
// name and sends OBS the whole name that OBS's lists keep under its key
// segment. An item whose whole name the lists no longer hold, or whose name
// is longer than any verb sends, is left out.
TEST(ObsGroup, LongNamesSendTheWholeName) {
    // `head` is 75 characters, so the cut at 64 falls inside the run of l's. Every whole name
    // below is `head` plus an ending, so all share one cut name and only the key segment can tell
    // them apart.
    const std::string head = "Long " + std::string(70, 'l');
    const std::string cut = head.substr(0, 64);
    LibraryFixture f;
    f.set("obs.connected", true);
    for (const char* id : {"s1", "s2", "s3", "s4"}) f.set(fmt::format("obs.scene.{}.name", id), cut);
    // s1 and s2 have whole names of 77 characters. s3 is missing from the list, and s4 is 275
    // characters long, which is over the limit for sending. Both must be left out, though all four
    // have a name key.
    f.lists.obs.scenes = {{"s1", head + " 1"}, {"s2", head + " 2"}, {"s4", head + std::string(200, 'x')}};
    f.set("obs.input.mic.name", cut);
    // With both a "muted" and a "playing" key, the one input tests the mute item and the media
    // items together.
    f.set("obs.input.mic.muted", true);
    f.set("obs.input.mic.playing", false);
    f.lists.obs.inputs = {{"mic", head + " mic"}};
    f.set("obs.filter.blur.name", cut);
    f.set("obs.filter.blur.source", "Cam");
    // A filter's entry holds its source as well as its whole name, in that order.
    f.lists.obs.filters = {{"blur", {"Cam", head + " blur"}}};
    f.set("obs.transition.fade.name", cut);
    f.lists.obs.transitions = {{"fade", head + " fade"}};
    GroupBody b = build_obs(f);
    auto settings_of = [](const Json& item) { return item["tile"]["triggers"]["down"][0]["settings"]; };

    const Json scenes = row(b, "obs_scenes")["items"];
    // The shown names are equal, so the items stay in key order and scenes[1] is s2.
    EXPECT_EQ(ids_of(scenes), (std::vector<std::string>{"obs_scene_s1", "obs_scene_s2"}));
    EXPECT_EQ(settings_of(scenes[1]), (Json{{"scene", head + " 2"}}));
    EXPECT_EQ(scenes[1]["label"], cut);
    const Json previews = row(b, "obs_studio")["items"];
    // The previews must drop the same two scenes as the scenes row.
    EXPECT_EQ(ids_of(previews), (std::vector<std::string>{"obs_studio", "obs_take", "obs_preview_s1", "obs_preview_s2"}));
    EXPECT_EQ(settings_of(previews[2]), (Json{{"scene", head + " 1"}}));
    EXPECT_EQ(previews[2]["label"], "Preview " + cut);
    // The mute item comes before the fixed volume item, so it is at index 0.
    const Json mute = row(b, "obs_audio")["items"][0];
    EXPECT_EQ(settings_of(mute), (Json{{"input", head + " mic"}, {"do", "toggle"}}));
    EXPECT_EQ(mute["tile"]["style"]["label"], cut);
    for (const Json& media : row(b, "obs_media")["items"]) {
        EXPECT_EQ(settings_of(media)["input"], head + " mic");
        EXPECT_EQ(media["tile"]["style"]["label"], cut);
    }
    const Json filter = row(b, "obs_filters")["items"][0];
    // Only the filter's name was cut. The source "Cam" is short and is sent as it is.
    EXPECT_EQ(settings_of(filter), (Json{{"source", "Cam"}, {"filter", head + " blur"}, {"do", "toggle"}}));
    EXPECT_EQ(filter["label"], cut + " on Cam");
    const Json transition = row(b, "obs_transitions")["items"][0];
    EXPECT_EQ(settings_of(transition), (Json{{"transition", head + " fade"}}));
    EXPECT_EQ(transition["label"], cut);
}

TEST(ObsGroup, CollectionsAndProfilesNeedTwoTransitionsOne) {
    struct Case {
        int transitions, collections, profiles;
        std::vector<std::string> extra;
    };
    // One collection or one profile leaves nothing to switch to, so those rows need two. A single
    // transition is enough for its row. The cases vary the counts separately, so a threshold
    // applied to the wrong row shows up.
    const Case cases[] = {
        {0, 1, 1, {}},
        {1, 2, 1, {"obs_transitions", "obs_collections"}},
        {0, 1, 2, {"obs_profiles"}},
        {2, 3, 2, {"obs_transitions", "obs_collections", "obs_profiles"}},
    };
    for (const Case& c : cases) {
        LibraryFixture f;
        f.set("obs.connected", true);
        for (int i = 0; i < c.transitions; ++i) f.set(fmt::format("obs.transition.t{}.name", i), fmt::format("T{}", i));
        for (int i = 0; i < c.collections; ++i) f.set(fmt::format("obs.collection.c{}.name", i), fmt::format("C{}", i));
        for (int i = 0; i < c.profiles; ++i) f.set(fmt::format("obs.profile.p{}.name", i), fmt::format("P{}", i));
        // Optional rows go between the studio row and the capture row, always in the order
        // transitions, collections, profiles. The capture row is added last for that reason.
        std::vector<std::string> rows = {"obs_outputs", "obs_audio", "obs_sources", "obs_studio"};
        rows.insert(rows.end(), c.extra.begin(), c.extra.end());
        rows.push_back("obs_capture");
        // The failure message runs the three counts together: "121" means one transition, two
        // collections and one profile.
        EXPECT_EQ(ids_of(build_obs(f).rows), rows) << c.transitions << c.collections << c.profiles;
    }
    LibraryFixture f;
    f.set("obs.connected", true);
    f.set("obs.transition.fade.name", "Fade");
    // Set in reverse, so the expected order below can't come from the order in which the keys were
    // set.
    f.set("obs.collection.b.name", "beta");
    f.set("obs.collection.a.name", "Alpha");
    f.set("obs.profile.x.name", "X");
    f.set("obs.profile.y.name", "Y");
    GroupBody b = build_obs(f);
    EXPECT_EQ(row(b, "obs_transitions")["items"][0], J(R"({"id":"obs_transition_fade","label":"Fade","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Fade","icon":"bolt"},
      "triggers":{"down":[{"action":"obs.transition","v":1,"settings":{"transition":"Fade"}}]},
      "feedback":[{"when":"obs.transition.fade.on","set":{"on":true,"bg":"#3DE0A0"}}]}})"));
    EXPECT_EQ(item_ids(b, "obs_collections"), (std::vector<std::string>{"obs_collection_a", "obs_collection_b"}));
    // Index 1 is "beta". The action sends the collection's name, not its key segment "b".
    EXPECT_EQ(row(b, "obs_collections")["items"][1]["tile"]["triggers"]["down"][0]["settings"],
              J(R"({"collection":"beta"})"));
    EXPECT_EQ(row(b, "obs_profiles")["items"][0]["tile"]["style"], J(R"({"label":"X","icon":"gear"})"));
    // The feedback watches the profile's key segment "x", though the tile shows "X".
    EXPECT_EQ(row(b, "obs_profiles")["items"][0]["tile"]["feedback"][0]["when"], "obs.profile.x.on");
}
