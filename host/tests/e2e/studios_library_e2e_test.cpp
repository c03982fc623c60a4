// The OBS Studio and Meld Studio library groups on the real host, asked over
// the PC window's session: both studios closed, then a fake OBS and a fake
// Meld Studio on 127.0.0.1.
#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/library_host.hpp"
#include "support/peers/fake_meld.hpp"
#include "support/peers/fake_obs.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Checks the library groups of two studios, closed and connected, and then that an offered OBS
// item really works when it is run. The fakes answer from data set up in advance, and their
// addresses are written to the settings before start(). Connecting is not enough to fill a group,
// because the lists come in later replies, so the tests ask for the library again until the
// awaited rows are there. The last test also sends an item's own action back through the session
// and reads what the fake OBS received.
class StudiosLibraryE2e : public LibraryHostTest {};

TEST_F(StudiosLibraryE2e, ClosedStudiosSaySo) {
    start();
    Json doc = library();
    ASSERT_TRUE(doc.is_object()) << host->err();
    const Json obs = group(doc, "obs");
    EXPECT_EQ(obs["note"],
              "OBS isn't connected. Open OBS, or check its setup with the gear beside OBS Studio. Your scenes and "
              "audio sources appear here once it is.");
    // OBS keeps these rows while closed, since they hold items that depend on no list, such as the
    // volume item. Meld Studio's rows are empty until it connects.
    EXPECT_EQ(ids_of(obs["rows"]), (std::vector<std::string>{"obs_outputs", "obs_audio", "obs_sources"}));
    EXPECT_EQ(ids_of(by_id(obs["rows"], "obs_audio")["items"]), std::vector<std::string>{"obs_volume"});
    const Json meld = group(doc, "meld");
    EXPECT_EQ(meld["note"],
              "Meld Studio isn't connected. Open Meld Studio on this PC. Its scenes, layers and audio appear here once "
              "it is.");
    EXPECT_EQ(meld["rows"], Json::array());
}

TEST_F(StudiosLibraryE2e, ConnectedStudiosFillTheirGroups) {
    FakeObs obs;
    // The scenes are given as "beta", then "Alpha", and are expected as alpha, then beta, so the
    // library has to sort them and ignore case.
    obs.respond("GetSceneList", {{"scenes", {{{"sceneName", "beta"}}, {{"sceneName", "Alpha"}}}},
                                 {"currentProgramSceneName", "Alpha"}});
    // Two kinds of input: both get a mute item, but only the ffmpeg_source one, "Intro Video", is
    // expected among the media items.
    obs.respond("GetInputList", {{"inputs",
                                  {{{"inputName", "Intro Video"}, {"inputKind", "ffmpeg_source"}},
                                   {{"inputName", "Camera"}, {"inputKind", "v4l2_input"}}}}});
    obs.respond("GetMediaInputStatus", {{"mediaState", "OBS_MEDIA_STATE_PAUSED"}});
    // The answer depends on the source asked about. Only Camera has a filter, so the label and
    // badge checked below must come from pairing the filter with the right source.
    obs.respond_with("GetSourceFilterList", [](const Json& data) {
        if (data.value("sourceName", "") != "Camera") return Json{{"filters", Json::array()}};
        return Json{{"filters", {{{"filterName", "Color Correction"}, {"filterEnabled", true}}}}};
    });
    // With a single scene collection, no row for collections is expected below; the two profiles
    // do get a row.
    obs.respond("GetSceneCollectionList", {{"sceneCollections", {"Main"}}, {"currentSceneCollectionName", "Main"}});
    obs.respond("GetProfileList", {{"profiles", {"Home", "Away"}}, {"currentProfileName", "Home"}});
    write_settings("obs.json", {{"url", obs.url()}, {"password", ""}});

    FakeMeldScript script;
    // The items form a tree through "parent": cam and logo belong to Main-Scene and blur belongs
    // to cam, while mic has no parent. The scene's id has a dash and its name a space, so the
    // checks can tell which of the two was used.
    script.description = meld_description(
        {"setClientName", "showScene"},
        {{"session",
          Json{{"items",
                {{"Main-Scene", {{"type", "scene"}, {"name", "Main Scene"}, {"index", 0}}},
                 {"cam", {{"type", "layer"}, {"name", "Camera"}, {"parent", "Main-Scene"}, {"index", 0}}},
                 {"logo", {{"type", "layer"}, {"name", "Logo"}, {"parent", "Main-Scene"}, {"index", 1}}},
                 {"blur", {{"type", "effect"}, {"name", "Blur"}, {"parent", "cam"}}},
                 {"mic", {{"type", "track"}, {"name", "Mic"}}}}}}}},
        std::nullopt);
    FakeMeld meld(script);
    write_settings("meld.json", {{"url", meld.url()}});
    start();
    ASSERT_TRUE(host->wait_for_err("[meld] Connected to Meld Studio.")) << host->err();

    // The keys and lists arrive after the connections: ask until they show.
    Json doc;
    // Asks every 200 ms for up to 15 s. If the time runs out, the last document is kept and the
    // checks below show what it lacks.
    for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
        doc = library();
        const Json o = group(doc, "obs");
        // Each condition waits for a different reply, and they may come in any order. Leaving one
        // out could end the loop with a row still missing from the full list compared below.
        if (o["note"] == "" && by_id(o["rows"], "obs_filters").is_object() && by_id(o["rows"], "obs_media").is_object() &&
            by_id(o["rows"], "obs_profiles").is_object() && by_id(o["rows"], "obs_scenes")["items"].size() == 2 &&
            group(doc, "meld")["rows"].size() == 3)
            break;
    }
    const Json o = group(doc, "obs");
    EXPECT_EQ(o["note"], "") << host->err();
    EXPECT_EQ(ids_of(o["rows"]),
              (std::vector<std::string>{"obs_scenes", "obs_outputs", "obs_audio", "obs_sources", "obs_studio",
                                        "obs_filters", "obs_media", "obs_profiles", "obs_capture"}));
    const Json scenes = by_id(o["rows"], "obs_scenes")["items"];
    EXPECT_EQ(ids_of(scenes), (std::vector<std::string>{"obs_scene_alpha", "obs_scene_beta"}));
    // The state key uses the lowercased form, "alpha", while the action below sends the name
    // exactly as OBS gave it, "Alpha".
    EXPECT_EQ(scenes.at(0)["tile"]["feedback"].at(0)["when"], "obs.scene.alpha.live");
    EXPECT_EQ(scenes.at(0)["tile"]["triggers"]["down"].at(0)["settings"], (Json{{"scene", "Alpha"}}));
    EXPECT_EQ(ids_of(by_id(o["rows"], "obs_audio")["items"]),
              (std::vector<std::string>{"obs_mute_camera", "obs_mute_intro_video", "obs_volume"}));
    EXPECT_EQ(ids_of(by_id(o["rows"], "obs_media")["items"]),
              (std::vector<std::string>{"obs_media_intro_video", "obs_media_intro_video_restart",
                                        "obs_media_intro_video_stop"}));
    const Json filter = by_id(o["rows"], "obs_filters")["items"].at(0);
    EXPECT_EQ(filter["label"], "Color Correction on Camera");
    EXPECT_EQ(filter["tile"]["style"]["badge"], "Camera");
    EXPECT_EQ(ids_of(by_id(o["rows"], "obs_profiles")["items"]),
              (std::vector<std::string>{"obs_profile_away", "obs_profile_home"}));
    EXPECT_EQ(by_id(o["rows"], "obs_capture")["items"].at(0)["tile"]["from"], "obs");

    const Json m = group(doc, "meld");
    EXPECT_EQ(m["note"], "");
    EXPECT_EQ(ids_of(m["rows"]), (std::vector<std::string>{"meld_output", "meld_scene_main_scene", "meld_track_mic"}));
    const Json scene = m["rows"].at(1);
    EXPECT_EQ(scene["section"], "Scenes");
    // The scene's own two items come first, then its layers by index, each followed by its
    // effects: cam (0), its blur, then logo (1).
    EXPECT_EQ(ids_of(scene["items"]), (std::vector<std::string>{"meld_main_scene_show", "meld_main_scene_stage",
                                                                "meld_cam_layer", "meld_blur_effect",
                                                                "meld_logo_layer"}));
    // Meld Studio is sent the scene's id, "Main-Scene", although the item and row ids are made
    // from its name.
    EXPECT_EQ(scene["items"].at(0)["tile"]["triggers"]["down"].at(0)["settings"]["scene"], "Main-Scene");
    const Json track = m["rows"].at(2);
    EXPECT_EQ(track["section"], "Audio");
    EXPECT_EQ(track["items"].at(2)["size"], Json::array({5, 1}));
    EXPECT_EQ(track["items"].at(2)["tile"]["kind"], "fader");
}

// Two OBS scenes whose long names share their first 64 characters, and one
// named with 4 MiB of text: each offered scene has an item of its own that
// shows its name cut and sends OBS the whole name, so running the item
// switches OBS to that very scene. No verb takes a name of more than 256
// characters, so the huge scene gets no item.
TEST_F(StudiosLibraryE2e, LongOBSNamesShowCutAndReachOBSWhole) {
    // 7 + 70 makes 77 characters, so a cut at 64 falls inside the run of "s" and removes " left"
    // and " right". The whole names have 82 and 83 characters, well under the 256 a verb takes.
    const std::string head = "Studio " + std::string(70, 's');
    const std::string left = head + " left";
    const std::string right = head + " right";
    // 4 << 20 is 4,194,304 characters, plus the 5 of "Huge ".
    const std::string huge = "Huge " + std::string(4 << 20, 'h');
    FakeObs obs;
    // The huge scene is the current one, so neither offered scene is live when its item is run.
    obs.respond("GetSceneList", {{"scenes", {{{"sceneName", left}}, {{"sceneName", right}}, {{"sceneName", huge}}}},
                                 {"currentProgramSceneName", huge}});
    write_settings("obs.json", {{"url", obs.url()}, {"password", ""}});
    start();
    const Json doc = library_when(
        [](const Json& d) { return by_id(group(d, "obs")["rows"], "obs_scenes")["items"].size() == 2; });
    const Json scenes = by_id(group(doc, "obs")["rows"], "obs_scenes")["items"];
    ASSERT_EQ(scenes.size(), 2u) << host->err();
    // The labels are equal once cut, so the ids are what keeps the two items apart.
    EXPECT_NE(scenes[0]["id"], scenes[1]["id"]);
    std::vector<std::string> sent;
    for (const Json& item : scenes) {
        EXPECT_EQ(item["label"], head.substr(0, 64));
        EXPECT_EQ(item["tile"]["style"]["label"], head.substr(0, 64));
        // Takes the verb and its settings from the item itself, so what runs is what a tile made
        // from this item would run.
        const Json& action = item["tile"]["triggers"]["down"].at(0);
        // The number of requests so far is handed to request_of below, so the second round doesn't
        // take the first round's scene switch for its own.
        const size_t before = obs.requests().size();
        const Json ran = ask({{"t", "act"}, {"verb", action["action"]}, {"params", action["settings"]}});
        // The printed reply is limited to 300 characters to keep a failure readable.
        EXPECT_EQ(ran["ok"], true) << ran.dump().substr(0, 300);
        auto request = obs.request_of("SetCurrentProgramScene", before);
        ASSERT_TRUE(request);
        sent.push_back((*request)["requestData"]["sceneName"]);
    }
    // Which of the two items comes first isn't part of the check, so the names are sorted before
    // they are compared.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{left, right}));
}

}  // namespace
