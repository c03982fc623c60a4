// OBS's state load and events: how replies and events become "obs." keys,
// which follow-up requests they send, and what the link reset leaves alone.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "deck/deck_names.hpp"
#include "integrations/obs/client.hpp"
#include "integrations/obs/keys.hpp"
#include "integrations/obs/scan.hpp"
#include "net/json_keep.hpp"
#include "support/log_capture.hpp"

using namespace morvik;

namespace {

// A reply or an event, and the key it leaves with its value.
struct KeyCase {
    std::string type;
    Json data;
    std::string key;
    Json want;
};

class ObsKeys : public ::testing::Test {
protected:
    ObsKeys() : h(obs_new(state_handle_new())) {
        auto q = ws_outgoing_new(io.get_executor());
        out = std::move(q.sender);
        rx = std::move(q.receiver);
    }

    // Every frame queued so far, as (requestType, requestId, requestData);
    // each list request's id is kept by its type for `answer`.
    std::vector<Json> sent() {
        std::vector<Json> all;
        std::optional<std::string> m;
        while (rx.try_receive(m) == TryReceive::value) {
            Json f = Json::parse(*m);
            EXPECT_EQ(f["op"], 6);
            asked[f["d"]["requestType"].get<std::string>()] = f["d"]["requestId"].get<std::string>();
            all.push_back(f["d"]);
        }
        return all;
    }
    std::vector<std::string> sent_ids() {
        std::vector<std::string> ids;
        for (const Json& d : sent()) ids.push_back(d["requestId"].get<std::string>());
        return ids;
    }
    // Identified: the ten list and status requests go out.
    void identify() {
        obs_handle_frame(*h, out, Json{{"op", 2}, {"d", Json::object()}}, "");
        sent();
    }

    // A frame as the client gets it: read keeping only what OBS's keep names,
    // so every case below also shows the keep holds what its handler reads.
    void handle(const Json& frame) {
        std::optional<Json> kept = json_parse_keeping(frame.dump(), *obs_keep());
        ASSERT_TRUE(kept) << frame.dump();
        obs_handle_frame(*h, out, *kept, "");
    }
    void reply(std::string type, Json data, std::string id, bool ok = true) {
        Json d = {{"requestType", type}, {"requestId", id}, {"requestStatus", {{"result", ok}, {"code", 100}}}};
        if (!data.is_null()) d["responseData"] = data;
        handle(Json{{"op", 7}, {"d", std::move(d)}});
    }
    void event(std::string type, Json data) {
        handle(Json{{"op", 5}, {"d", {{"eventType", std::move(type)}, {"eventData", std::move(data)}}}});
    }
    // The reply to the last request of `type` the host sent.
    void answer(std::string type, Json data, bool ok = true) {
        sent();
        ASSERT_TRUE(asked.contains(type)) << type;
        reply(type, std::move(data), asked[type], ok);
    }
    // Asks for the list again (as an event would) and answers it.
    void reload(std::string type, Json data) {
        obs_ask_list(*h, out, type);
        answer(std::move(type), std::move(data));
    }
    Json key(std::string_view k) {
        return h->state->with([&](StateTree& t) {
            const Json* v = state_get(t, k);
            return v ? *v : Json("<absent>");
        });
    }
    // What the tick does once it has taken the changes.
    void tick() { h->state->with([](StateTree& t) { state_retired_drop(t); }); }

    boost::asio::io_context io;
    ObsHandlePtr h;
    WsOutSender out;
    ChannelReceiver<std::string> rx;
    std::map<std::string, std::string> asked;
};

TEST_F(ObsKeys, SceneListWritesScenesProgramAndPreviewAndAsksForEachScenesFilters) {
    identify();
    answer("GetSceneList", {{"scenes", {{{"sceneName", "Intro"}}, {{"sceneName", "Main Cam"}}, {{"x", 1}}}},
                            {"currentProgramSceneName", "Main Cam"},
                            {"currentPreviewSceneName", "Intro"}});
    EXPECT_EQ(key("obs.scene.intro.name"), "Intro");
    EXPECT_EQ(key("obs.scene.main_cam.live"), true);
    EXPECT_EQ(key("obs.scene.intro.live"), false);
    EXPECT_EQ(key("obs.scene"), "Main Cam");
    EXPECT_EQ(key("obs.preview"), "Intro");
    EXPECT_EQ(key("obs.scene.intro.preview"), true);
    EXPECT_EQ(sent_ids(), (std::vector<std::string>{"init:filters:Intro", "init:filters:Main Cam"}));

    // Intro gone, studio mode off: its keys go null, then leave once the
    // tick has taken them; preview emptied, "obs.scene" kept when none is named.
    reload("GetSceneList", {{"scenes", {{{"sceneName", "Main Cam"}}}}});
    EXPECT_TRUE(key("obs.scene.intro.name").is_null());
    EXPECT_TRUE(key("obs.scene.intro.live").is_null());
    EXPECT_TRUE(key("obs.scene.intro.preview").is_null());
    EXPECT_EQ(key("obs.scene.main_cam.live"), false);
    EXPECT_EQ(key("obs.preview"), "");
    EXPECT_EQ(key("obs.scene"), "Main Cam");
    tick();
    EXPECT_EQ(key("obs.scene.intro.name"), "<absent>");
    EXPECT_EQ(key("obs.scene.intro.preview"), "<absent>");
    EXPECT_TRUE(obs_item_gone(*h, "obs.scene.", "Intro"));
    EXPECT_FALSE(obs_item_gone(*h, "obs.scene.", "Main Cam"));
    sent();

    // No "scenes": every scene cleared, no filter request.
    reload("GetSceneList", Json::object());
    EXPECT_TRUE(key("obs.scene.main_cam.name").is_null());
    EXPECT_TRUE(sent().empty());
}

TEST_F(ObsKeys, InputListSendsEachInputsRequestsBeforeTheNextAndPrunesGoneInputs) {
    identify();
    answer("GetInputList", {{"inputs",
                             {{{"inputName", "Mic: USB"}, {"inputKind", "pulse_input_capture"}},
                              {{"inputName", "Clip"}, {"inputKind", "ffmpeg_source"}}}}});
    EXPECT_EQ(sent_ids(), (std::vector<std::string>{"init:mute:Mic: USB", "init:filters:Mic: USB", "init:mute:Clip",
                                                    "init:media:Clip", "init:filters:Clip"}));
    EXPECT_EQ(key("obs.input.mic_usb.name"), "Mic: USB");
    // The colon stays in the name taken back out of the id.
    reply("GetInputMute", {{"inputMuted", true}}, "init:mute:Mic: USB");
    EXPECT_EQ(key("obs.input.mic_usb.muted"), true);
    // A mute reply to a verb's own request (no waiter left) changes nothing,
    // and neither does a second reply to a request answered already.
    reply("GetInputMute", {{"inputMuted", false}}, "deck:9");
    reply("GetInputMute", {{"inputMuted", false}}, "init:mute:Mic: USB");
    EXPECT_EQ(key("obs.input.mic_usb.muted"), true);
    reply("GetMediaInputStatus", {{"mediaState", "OBS_MEDIA_STATE_PLAYING"}}, "init:media:Clip");
    EXPECT_EQ(key("obs.input.clip.playing"), true);

    reload("GetInputList", {{"inputs", {{{"inputName", "Mic: USB"}}}}});
    EXPECT_TRUE(key("obs.input.clip.name").is_null());
    EXPECT_TRUE(key("obs.input.clip.playing").is_null());  // every key of a gone input
    tick();
    EXPECT_EQ(key("obs.input.clip.playing"), "<absent>");
    // A refused reply changes nothing.
    reply("GetInputMute", {{"inputMuted", false}}, "init:mute:Mic: USB", false);
    EXPECT_EQ(key("obs.input.mic_usb.muted"), true);
}

TEST_F(ObsKeys, OutputsListsAndFilters) {
    identify();
    const KeyCase cases[] = {
        {"GetStreamStatus", {{"outputActive", true}}, "obs.streaming", true},
        {"GetStreamStatus", {{"outputActive", "yes"}}, "obs.streaming", false},
        {"GetRecordStatus", {{"outputActive", true}, {"outputPaused", true}}, "obs.record_paused", true},
        {"GetRecordStatus", {{"outputActive", false}, {"outputPaused", true}}, "obs.record_paused", false},
        {"GetReplayBufferStatus", {{"outputActive", true}}, "obs.replay", true},
        {"GetVirtualCamStatus", {{"outputActive", true}}, "obs.virtualcam", true},
        {"GetStudioModeEnabled", {{"studioModeEnabled", true}}, "obs.studio", true},
        {"GetProfileList", {{"profiles", {"Main", "Alt"}}, {"currentProfileName", "Alt"}}, "obs.profile.alt.on", true},
        {"GetSceneCollectionList", {{"sceneCollections", {"Show"}}, {"currentSceneCollectionName", "Show"}},
         "obs.collection.show.name", "Show"},
        {"GetSceneTransitionList",
         {{"transitions", {{{"transitionName", "Fade"}}, {{"transitionName", "Cut"}}}},
          {"currentSceneTransitionName", "Cut"}},
         "obs.transition.fade.on", false},
    };
    for (const KeyCase& c : cases) {
        reload(c.type, c.data);
        EXPECT_EQ(key(c.key), c.want) << c.type << " " << c.data.dump();
    }
    // Two names with one slug: each has keys of its own.
    reload("GetProfileList", {{"profiles", {"Scene 1", "scene-1"}}, {"currentProfileName", "Scene 1"}});
    EXPECT_EQ(key("obs.profile." + key_segment("Scene 1", true) + ".name"), "Scene 1");
    EXPECT_EQ(key("obs.profile." + key_segment("Scene 1", true) + ".on"), true);
    EXPECT_EQ(key("obs.profile." + key_segment("scene-1", true) + ".on"), false);
    EXPECT_EQ(key("obs.profile.scene_1.name"), "<absent>");
    EXPECT_TRUE(key("obs.profile.main.name").is_null());

    reload("GetInputList", {{"inputs", {{{"inputName", "Cam"}}, {{"inputName", "Desk"}}}}});
    sent();
    reply("GetSourceFilterList", {{"filters", {{{"filterName", "Blur"}, {"filterEnabled", true}}}}},
          "init:filters:Cam");
    reply("GetSourceFilterList", {{"filters", {{{"filterName", "Blur"}}}}}, "init:filters:Desk");
    EXPECT_EQ(key("obs.filter.cam_blur.on"), true);
    EXPECT_EQ(key("obs.filter.cam_blur.source"), "Cam");
    obs_request_filters(*h, out, "Cam");
    reply("GetSourceFilterList", {{"filters", Json::array()}}, "init:filters:Cam");
    EXPECT_TRUE(key("obs.filter.cam_blur.name").is_null());
    EXPECT_TRUE(key("obs.filter.cam_blur.on").is_null());
    EXPECT_TRUE(obs_filter_gone(*h, "Cam", "Blur"));
    EXPECT_EQ(key("obs.filter.desk_blur.name"), "Blur");  // another source's filter stays
    EXPECT_FALSE(obs_filter_gone(*h, "Desk", "Blur"));
    // Not an "init:filters:" id, or a source not listed: ignored.
    reply("GetSourceFilterList", {{"filters", {{{"filterName", "Blur"}, {"filterEnabled", true}}}}}, "deck:3");
    obs_request_filters(*h, out, "Nowhere");
    reply("GetSourceFilterList", {{"filters", {{{"filterName", "Blur"}}}}}, "init:filters:Nowhere");
    EXPECT_TRUE(key("obs.filter.cam_blur.name").is_null());
    EXPECT_EQ(key("obs.filter.nowhere_blur.name"), "<absent>");
    // Desk leaves the inputs: its filters leave with it.
    reload("GetInputList", {{"inputs", {{{"inputName", "Cam"}}}}});
    EXPECT_TRUE(key("obs.filter.desk_blur.name").is_null());
    EXPECT_TRUE(obs_filter_gone(*h, "Desk", "Blur"));
}

// Names OBS keeps apart are kept apart: scenes, inputs and filters whose
// names give one slug, or are cut at 48 characters, each get keys of their
// own, from the lists and from the events alike; a name that nothing shares
// keeps the key it always had.
TEST_F(ObsKeys, NamesSharingASlugKeepKeysOfTheirOwn) {
    identify();
    const std::string long_a = "Camera wide shot of the whole stage from the back row A";
    const std::string long_b = "Camera wide shot of the whole stage from the back row B";
    answer("GetSceneList", {{"scenes", {{{"sceneName", "Scene 1"}}, {{"sceneName", "scene_1"}}, {{"sceneName", long_a}},
                                        {{"sceneName", long_b}}, {{"sceneName", "Intro"}}}},
                            {"currentProgramSceneName", long_a}});
    answer("GetInputList", {{"inputs", {{{"inputName", "Mic"}}, {{"inputName", "MIC"}}, {{"inputName", "Desk"}}}}});
    const std::string scene_1 = key_segment("Scene 1", true), a = key_segment(long_a), b = key_segment(long_b);
    const std::string mic = key_segment("Mic", true), mic2 = key_segment("MIC", true);
    struct Want {
        std::string key;
        Json value;
    };
    auto check = [&](const std::vector<Want>& wants) {
        for (const Want& w : wants) EXPECT_EQ(key(w.key), w.value) << w.key;
    };
    check({{"obs.scene.intro.name", "Intro"},
           {"obs.scene.scene_1.name", "scene_1"},  // the name that is its own slug keeps it
           {"obs.scene." + scene_1 + ".name", "Scene 1"},
           {"obs.scene." + a + ".name", long_a},
           {"obs.scene." + b + ".name", long_b},
           {"obs.scene." + a + ".live", true},
           {"obs.scene." + b + ".live", false},
           {"obs.input.desk.name", "Desk"},
           {"obs.input." + mic + ".name", "Mic"},
           {"obs.input." + mic2 + ".name", "MIC"},
           {"obs.input.mic.name", "<absent>"}});
    EXPECT_NE(a, b);
    EXPECT_NE(mic, mic2);

    // Replies and events reach their own input, scene and filter.
    reply("GetInputMute", {{"inputMuted", true}}, "init:mute:Mic");
    reply("GetInputMute", {{"inputMuted", false}}, "init:mute:MIC");
    event("CurrentProgramSceneChanged", {{"sceneName", long_b}});
    event("CurrentPreviewSceneChanged", {{"sceneName", "Scene 1"}});
    check({{"obs.input." + mic + ".muted", true},
           {"obs.input." + mic2 + ".muted", false},
           {"obs.scene." + a + ".live", false},
           {"obs.scene." + b + ".live", true},
           {"obs.scene." + scene_1 + ".preview", true},
           {"obs.scene.scene_1.preview", "<absent>"}});
    event("InputMuteStateChanged", {{"inputName", "MIC"}, {"inputMuted", true}});
    event("InputMuteStateChanged", {{"inputName", "Mic"}, {"inputMuted", false}});
    check({{"obs.input." + mic + ".muted", false}, {"obs.input." + mic2 + ".muted", true}});
    // A name OBS does not list reaches no one's keys, not even its slug's.
    event("InputMuteStateChanged", {{"inputName", "mic"}, {"inputMuted", true}});
    check({{"obs.input.mic.muted", "<absent>"}, {"obs.input." + mic + ".muted", false}});

    sent();
    reply("GetSourceFilterList", {{"filters", {{{"filterName", "Blur"}, {"filterEnabled", true}}}}}, "init:filters:Mic");
    reply("GetSourceFilterList", {{"filters", {{{"filterName", "blur"}, {"filterEnabled", false}}}}}, "init:filters:MIC");
    // The first filter listed keeps the plain slug; the newcomer is tagged.
    const std::string f1 = "mic_blur", f2 = key_segment("MIC::blur", true);
    check({{"obs.filter." + f1 + ".on", true}, {"obs.filter." + f2 + ".on", false}, {"obs.filter." + f2 + ".source", "MIC"}});
    event("SourceFilterEnableStateChanged", {{"sourceName", "MIC"}, {"filterName", "blur"}, {"filterEnabled", true}});
    check({{"obs.filter." + f1 + ".on", true}, {"obs.filter." + f2 + ".on", true}});
    // Once the newcomer leaves, the first keeps its keys and the newcomer's go.
    obs_request_filters(*h, out, "MIC");
    reply("GetSourceFilterList", {{"filters", Json::array()}}, "init:filters:MIC");
    check({{"obs.filter.mic_blur.on", true}, {"obs.filter.mic_blur.source", "Mic"}, {"obs.filter." + f2 + ".on", nullptr}});
    EXPECT_TRUE(obs_filter_gone(*h, "MIC", "blur"));
    EXPECT_FALSE(obs_filter_gone(*h, "Mic", "Blur"));

    // Applying the same lists again changes nothing.
    const uint64_t before = h->state->with([](StateTree& t) { return t.change_count; });
    reload("GetInputList", {{"inputs", {{{"inputName", "Mic"}}, {{"inputName", "MIC"}}, {{"inputName", "Desk"}}}}});
    EXPECT_EQ(h->state->with([](StateTree& t) { return t.change_count; }), before);
}

// A filter's keys come from its source and its name together: "Cam::Main"
// with "Blur" and "Cam" with "Main::Blur" are two filters with keys of
// their own, and a pair whose text reads one way keeps the key it had.
TEST_F(ObsKeys, FiltersWhoseJoinedNamesReadAlikeKeepKeysOfTheirOwn) {
    identify();
    answer("GetInputList", {{"inputs", {{{"inputName", "Cam::Main"}}, {{"inputName", "Cam"}}, {{"inputName", "Cam:"}}}}});
    reply("GetSourceFilterList", {{"filters", {{{"filterName", "Blur"}, {"filterEnabled", true}}}}}, "init:filters:Cam::Main");
    reply("GetSourceFilterList",
          {{"filters", {{{"filterName", "Main::Blur"}, {"filterEnabled", false}}, {{"filterName", "Blur"}, {"filterEnabled", false}},
                        {{"filterName", ":Fog"}, {"filterEnabled", false}}}}},
          "init:filters:Cam");
    reply("GetSourceFilterList", {{"filters", {{{"filterName", "Fog"}, {"filterEnabled", true}}}}}, "init:filters:Cam:");
    std::set<std::string> ids;
    for (const auto& [source, filter] : std::vector<std::pair<std::string, std::string>>{
             {"Cam::Main", "Blur"}, {"Cam", "Main::Blur"}, {"Cam", "Blur"}, {"Cam", ":Fog"}, {"Cam:", "Fog"}}) {
        auto k = obs_filter_key(*h, source, filter, "name");
        ASSERT_TRUE(k) << source << " " << filter;
        EXPECT_EQ(key(*k), filter) << *k;
        EXPECT_EQ(key(k->substr(0, k->size() - 4) + "source"), source) << *k;
        ids.insert(*k);
    }
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(key("obs.filter.cam_blur.source"), "Cam");  // read one way: the key it always had
    event("SourceFilterEnableStateChanged", {{"sourceName", "Cam"}, {"filterName", "Main::Blur"}, {"filterEnabled", true}});
    EXPECT_EQ(key(*obs_filter_key(*h, "Cam", "Main::Blur", "on")), true);
    EXPECT_EQ(key(*obs_filter_key(*h, "Cam::Main", "Blur", "on")), true);
    EXPECT_EQ(key(*obs_filter_key(*h, "Cam", "Blur", "on")), false);
    event("SourceFilterEnableStateChanged", {{"sourceName", "Cam::Main"}, {"filterName", "Blur"}, {"filterEnabled", false}});
    EXPECT_EQ(key(*obs_filter_key(*h, "Cam", "Main::Blur", "on")), true);
    EXPECT_EQ(key(*obs_filter_key(*h, "Cam::Main", "Blur", "on")), false);
}

TEST_F(ObsKeys, AReplyWithAWaiterGoesToItAndChangesNoKey) {
    auto [tx, slot] = make_answer_slot<Json>(io.get_executor());
    h->pending.insert("deck:4", std::move(tx));
    reply("GetStreamStatus", {{"outputActive", true}}, "deck:4");
    EXPECT_EQ(key("obs.streaming"), "<absent>");
    EXPECT_EQ(h->pending.size(), 0u);
    // Once the waiter has gone, a late reply is one the host no longer waits for.
    reply("GetRecordStatus", {{"outputActive", true}, {"outputPaused", false}}, "deck:5");
    EXPECT_EQ(key("obs.recording"), "<absent>");
}

// A peer can answer with anything: only replies to the host's own requests,
// once each, reach the state, and a list is kept to its cap.
TEST_F(ObsKeys, RepliesNobodyAskedForChangeNothingAndListsAreCapped) {
    LogCapture log;
    Json many = Json::array();
    for (int i = 0; i < 1500; ++i) many.push_back({{"sceneName", "S" + std::to_string(i)}});
    reply("GetSceneList", {{"scenes", many}}, "init:GetSceneList:0");
    EXPECT_EQ(key("obs.scene.s0.name"), "<absent>");
    identify();
    const std::string id = asked["GetSceneList"];
    reply("GetSceneList", {{"scenes", many}, {"currentProgramSceneName", "S1200"}}, "init:GetSceneList:77");
    EXPECT_EQ(key("obs.scene.s0.name"), "<absent>");
    reply("GetSceneList", {{"scenes", many}, {"currentProgramSceneName", "S1200"}}, id);
    EXPECT_EQ(key("obs.scene.s999.name"), "S999");
    EXPECT_EQ(key("obs.scene.s1000.name"), "<absent>");
    EXPECT_EQ(key("obs.scene"), "S1200");
    EXPECT_EQ(sent().size(), obs::kListMost);  // one filter request per kept scene
    // Answered once: the same reply again is ignored.
    Json other = Json::array({{{"sceneName", "Other"}}});
    reply("GetSceneList", {{"scenes", other}}, id);
    EXPECT_EQ(key("obs.scene.other.name"), "<absent>");
    reload("GetSceneList", {{"scenes", many}});
    EXPECT_EQ(log.matching("[obs] OBS listed more scenes than the 1000 Morvik Deck keeps; the rest are left out").size(),
              1u);
    EXPECT_EQ(h->state->with([](StateTree& t) { return state_keys_with_prefix(t, "obs.scene.").size(); }),
              2 * obs::kListMost);
}

// A list's cap counts the entries OBS listed, named or not: the reader keeps
// the first entries and one more, so the host sees what it would see of the
// whole list, and the log line tells whenever OBS listed more than the host
// keeps.
TEST_F(ObsKeys, ListCapsCountEntriesNamedOrNot) {
    LogCapture log;
    identify();
    struct Case {
        std::string type, member;
        Json unnamed, named;  // an entry without a name, and one with "{}"
        std::size_t most;
        std::string what, first_key, last_key, over_key;
    };
    const Case cases[] = {
        {"GetSceneList", "scenes", {{"sceneIndex", 0}}, {{"sceneName", "{}"}}, obs::kListMost, "scenes",
         "obs.scene.s10.name", "obs.scene.s999.name", "obs.scene.s1000.name"},
        {"GetProfileList", "profiles", 7, "{}", obs::kListMost, "profiles", "obs.profile.s10.name",
         "obs.profile.s999.name", "obs.profile.s1000.name"},
        {"GetSceneTransitionList", "transitions", Json::object(), {{"transitionName", "{}"}}, obs::kListMost,
         "transitions", "obs.transition.s10.name", "obs.transition.s999.name", "obs.transition.s1000.name"},
    };
    for (const Case& c : cases) {
        // Ten entries without a name, then named ones well past the cap.
        Json list = Json::array();
        for (int i = 0; i < 1500; ++i) {
            if (i < 10) {
                list.push_back(c.unnamed);
                continue;
            }
            std::string entry = c.named.dump();
            entry.replace(entry.find("{}"), 2, "S" + std::to_string(i));
            list.push_back(Json::parse(entry));
        }
        answer(c.type, {{c.member, list}});
        EXPECT_EQ(key(c.first_key), "S10") << c.type;
        EXPECT_EQ(key(c.last_key), "S999") << c.type;
        EXPECT_EQ(key(c.over_key), "<absent>") << c.type;
        EXPECT_EQ(log.matching("[obs] OBS listed more " + c.what + " than the 1000 Morvik Deck keeps; the rest are left out")
                      .size(),
                  1u)
            << c.type;
    }
    // Filters alike, within their own cap.
    Json filters = Json::array();
    for (int i = 0; i < 2500; ++i)
        filters.push_back(i < 10 ? Json{{"filterIndex", i}} : Json{{"filterName", "F" + std::to_string(i)}});
    reply("GetSourceFilterList", {{"filters", filters}}, "init:filters:S10");
    EXPECT_EQ(key("obs.filter.s10_f1999.name"), "F1999");
    EXPECT_EQ(key("obs.filter.s10_f2000.name"), "<absent>");
    EXPECT_EQ(log.matching("[obs] OBS listed more filters than the 2000 Morvik Deck keeps; the rest are left out").size(),
              1u);
}

TEST_F(ObsKeys, EventsWriteTheirKeys) {
    identify();
    answer("GetInputList", {{"inputs", {{{"inputName", "Mic"}}, {{"inputName", "Cam"}}}}});
    answer("GetSceneList", {{"scenes", {{{"sceneName", "Intro"}}, {{"sceneName", "New One"}}}},
                            {"currentProgramSceneName", "Intro"}});
    reply("GetSourceFilterList", {{"filters", {{{"filterName", "Blur"}}}}}, "init:filters:Cam");
    sent();
    const KeyCase cases[] = {
        {"StreamStateChanged", {{"outputActive", true}}, "obs.streaming", true},
        {"ReplayBufferStateChanged", {{"outputActive", true}}, "obs.replay", true},
        {"VirtualcamStateChanged", {}, "obs.virtualcam", false},
        {"RecordStateChanged", {{"outputActive", true}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}},
         "obs.recording", true},
        {"RecordStateChanged", {{"outputActive", false}, {"outputState", "OBS_WEBSOCKET_OUTPUT_PAUSED"}},
         "obs.recording", true},
        {"RecordStateChanged", {{"outputState", "OBS_WEBSOCKET_OUTPUT_PAUSED"}}, "obs.record_paused", true},
        {"RecordStateChanged", {{"outputState", "OBS_WEBSOCKET_OUTPUT_RESUMED"}}, "obs.record_paused", false},
        {"RecordStateChanged", {{"outputState", "OBS_WEBSOCKET_OUTPUT_PAUSED"}}, "obs.record_paused", true},
        {"RecordStateChanged", {{"outputActive", false}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STOPPED"}},
         "obs.record_paused", false},
        {"InputMuteStateChanged", {{"inputName", "Mic"}, {"inputMuted", true}}, "obs.input.mic.muted", true},
        {"InputMuteStateChanged", {{"inputName", "Mic"}}, "obs.input.mic.muted", false},
        {"InputMuteStateChanged", {{"inputMuted", true}}, "obs.input.mic.muted", false},
        // Names OBS does not list leave no key.
        {"InputMuteStateChanged", {{"inputName", "Ghost"}, {"inputMuted", true}}, "obs.input.ghost.muted", "<absent>"},
        {"MediaInputPlaybackStarted", {{"inputName", "Ghost"}}, "obs.input.ghost.playing", "<absent>"},
        {"SourceFilterEnableStateChanged", {{"sourceName", "Cam"}, {"filterName", "Fog"}, {"filterEnabled", true}},
         "obs.filter.cam_fog.on", "<absent>"},
        {"MediaInputPlaybackStarted", {{"inputName", "Mic"}}, "obs.input.mic.playing", true},
        {"MediaInputPlaybackEnded", {{"inputName", "Mic"}}, "obs.input.mic.playing", false},
        {"MediaInputActionTriggered", {{"inputName", "Mic"}, {"mediaAction", "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_RESTART"}},
         "obs.input.mic.playing", true},
        {"MediaInputActionTriggered", {{"inputName", "Mic"}, {"mediaAction", 3}}, "obs.input.mic.playing", true},
        {"MediaInputActionTriggered", {{"inputName", "Mic"}, {"mediaAction", "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_STOP"}},
         "obs.input.mic.playing", false},
        {"SourceFilterEnableStateChanged", {{"sourceName", "Cam"}, {"filterName", "Blur"}, {"filterEnabled", true}},
         "obs.filter.cam_blur.on", true},
        {"CurrentProgramSceneChanged", {{"sceneName", "New One"}}, "obs.scene.new_one.live", true},
        {"CurrentProgramSceneChanged", {{"sceneName", "New One"}}, "obs.scene.intro.live", false},
        {"CurrentProgramSceneChanged", {{"sceneName", "Not Listed"}}, "obs.scene.new_one.live", false},
        {"CurrentProgramSceneChanged", {{"sceneName", "Not Listed"}}, "obs.scene.not_listed.live", "<absent>"},
        {"CurrentProgramSceneChanged", {{"sceneName", "New One"}}, "obs.scene", "New One"},
        {"CurrentPreviewSceneChanged", {{"sceneName", "Intro"}}, "obs.preview", "Intro"},
        {"StudioModeStateChanged", {{"studioModeEnabled", true}}, "obs.preview", "Intro"},
        {"StudioModeStateChanged", {{"studioModeEnabled", false}}, "obs.preview", ""},
        {"CurrentPreviewSceneChanged", {{"sceneName", "Intro"}}, "obs.scene.intro.preview", true},
        {"CurrentPreviewSceneChanged", {{"sceneName", "New One"}}, "obs.scene.intro.preview", false},
        {"CurrentPreviewSceneChanged", {}, "obs.scene.new_one.preview", false},
        {"NoSuchEvent", {{"outputActive", true}}, "obs.studio", false},
    };
    for (const KeyCase& c : cases) {
        event(c.type, c.data);
        EXPECT_EQ(key(c.key), c.want) << c.type << " " << c.data.dump();
    }
    EXPECT_EQ(key("obs.scene.new_one.live"), true);
    EXPECT_EQ(key("obs.scene.intro.live"), false);
    EXPECT_TRUE(sent().empty());
}

// OBS bounds no name. The keys show each to its first 64 characters, as
// Home Assistant's and Twitch's names are shown, so a scene named with
// megabytes of text costs every surface 64 characters. The lists keep each
// name whole, as the verbs send it back to OBS and as its key segment is
// made: two long names that share their first 64 characters keep keys of
// their own, and the events naming either find its keys, read by the parser
// and by the scan. A name longer than any verb sends (256 characters) gets
// no keys of its own and nothing is asked about it, yet the program scene
// shows it cut.
TEST_F(ObsKeys, LongNamesAreShownCutAndKeptWhole) {
    const std::string huge = "Big " + std::string(4 << 20, 'n');
    const std::string head = "Studio " + std::string(70, 's');
    const std::string left = head + " left";
    const std::string right = head + " right";
    const std::string mic = "Mic " + std::string(100, 'm');
    const std::string blur = "Blur " + std::string(100, 'b');
    auto cut = [](const std::string& name) { return name.substr(0, 64); };
    identify();
    answer("GetSceneList", {{"scenes", {{{"sceneName", left}}, {{"sceneName", right}}, {{"sceneName", huge}}}},
                            {"currentProgramSceneName", huge},
                            {"currentPreviewSceneName", right}});
    const std::string l = key_segment(left), r = key_segment(right);
    EXPECT_NE(l, r);
    EXPECT_EQ(key("obs.scene." + l + ".name"), cut(left));
    EXPECT_EQ(key("obs.scene." + r + ".name"), cut(left));  // shown alike, kept apart
    EXPECT_EQ(key("obs.scene." + key_segment(huge) + ".name"), "<absent>");
    EXPECT_EQ(key("obs.scene"), cut(huge));
    EXPECT_EQ(key("obs.preview"), cut(right));
    EXPECT_EQ(key("obs.scene." + l + ".live"), false);
    EXPECT_EQ(key("obs.scene." + r + ".preview"), true);
    // OBS is asked about each listed scene by its whole name.
    EXPECT_EQ(sent_ids(), (std::vector<std::string>{"init:filters:" + left, "init:filters:" + right}));
    answer("GetInputList", {{"inputs",
                             {{{"inputName", mic}, {"inputKind", "ffmpeg_source"}},
                              {{"inputName", "Mic " + huge}, {"inputKind", "ffmpeg_source"}}}}});
    const std::string m = key_segment(mic);
    EXPECT_EQ(key("obs.input." + m + ".name"), cut(mic));
    EXPECT_EQ(sent_ids(), (std::vector<std::string>{"init:mute:" + mic, "init:media:" + mic, "init:filters:" + mic}));
    reply("GetInputMute", {{"inputMuted", true}}, "init:mute:" + mic);
    EXPECT_EQ(key("obs.input." + m + ".muted"), true);
    reply("GetSourceFilterList",
          {{"filters", {{{"filterName", huge}, {"filterEnabled", true}}, {{"filterName", blur}, {"filterEnabled", false}}}}},
          "init:filters:" + left);
    const std::string f = key_segment(left + "::" + blur);
    EXPECT_EQ(key("obs.filter." + f + ".name"), cut(blur));
    EXPECT_EQ(key("obs.filter." + f + ".source"), cut(left));
    // The filter named beyond what a verb sends has no keys.
    EXPECT_EQ(h->state->with([](StateTree& t) { return state_keys_with_prefix(t, "obs.filter.").size(); }), 3u);

    for (const bool scan : {false, true}) {
        auto send = [&](const std::string& type, const Json& data) {
            if (!scan) return event(type, data);
            const std::string text = Json{{"op", 5}, {"d", {{"eventType", type}, {"eventData", data}}}}.dump();
            ASSERT_TRUE(obs_event_scan(text)) << type;
            obs_handle_text(*h, out, text, "");
        };
        const bool on = scan;
        send("CurrentProgramSceneChanged", {{"sceneName", right}});
        EXPECT_EQ(key("obs.scene"), cut(right)) << scan;
        EXPECT_EQ(key("obs.scene." + r + ".live"), true) << scan;
        EXPECT_EQ(key("obs.scene." + l + ".live"), false) << scan;
        send("CurrentProgramSceneChanged", {{"sceneName", huge}});
        EXPECT_EQ(key("obs.scene"), cut(huge)) << scan;
        EXPECT_EQ(key("obs.scene." + r + ".live"), false) << scan;
        send("InputMuteStateChanged", {{"inputName", mic}, {"inputMuted", on}});
        EXPECT_EQ(key("obs.input." + m + ".muted"), on) << scan;
        send("SourceFilterEnableStateChanged", {{"sourceName", left}, {"filterName", blur}, {"filterEnabled", on}});
        EXPECT_EQ(key("obs.filter." + f + ".on"), on) << scan;
    }
    // The whole names behind the keys that show them cut, for the library's
    // buttons, and the program scene's for the screenshot.
    const obs::LongNames whole = obs_long_names(*h);
    using Names = std::unordered_map<std::string, std::string>;
    EXPECT_EQ(whole.scenes, (Names{{l, left}, {r, right}}));
    EXPECT_EQ(whole.inputs, (Names{{m, mic}}));
    ASSERT_EQ(whole.filters.size(), 1u);
    EXPECT_EQ(whole.filters.at(f), std::pair(left, blur));
    EXPECT_EQ(obs_program_name(*h, cut(huge)), huge);
    EXPECT_EQ(obs_program_name(*h, "Scene 0"), "Scene 0");
    // No key holds more than a name's 64 characters.
    h->state->with([](StateTree& t) {
        for (const std::string& k : state_keys_with_prefix(t, "obs."))
            if (const Json* v = state_get(t, k); v && v->is_string()) {
                EXPECT_LE(v->get_ref<const std::string&>().size(), 64u) << k;
            }
    });
    EXPECT_TRUE(sent().empty());
}

TEST_F(ObsKeys, ListEventsAskAgainInsteadOfPatching) {
    identify();
    auto data_of = [](const std::string& type) {
        return type == "GetInputList" ? Json{{"inputs", {{{"inputName", "Cam"}}}}} : Json::object();
    };
    for (const auto& [type, id] : std::map<std::string, std::string>(asked)) reply(type, data_of(type), id);
    // Answers whatever waits, so that each case starts with nothing in flight.
    auto answer_all = [&] {
        for (std::vector<Json> batch = sent(); !batch.empty(); batch = sent())
            for (const Json& d : batch) reply(d["requestType"], data_of(d["requestType"]), d["requestId"]);
    };
    answer_all();
    struct Case {
        std::string type;
        Json data;
        std::vector<std::string> types;
    };
    const Case cases[] = {
        {"SceneNameChanged", {}, {"GetSceneList"}},
        {"InputNameChanged", {}, {"GetInputList"}},
        {"CurrentSceneCollectionChanged", {},
         {"GetSceneCollectionList", "GetSceneList", "GetInputList", "GetSceneTransitionList"}},
        {"CurrentProfileChanged", {}, {"GetProfileList"}},
        {"SceneTransitionCreated", {}, {"GetSceneTransitionList"}},
        {"SourceFilterRemoved", {{"sourceName", "Cam"}}, {"GetSourceFilterList"}},
        {"SourceFilterRemoved", {{"sourceName", "Not Listed"}}, {}},
        {"SourceFilterCreated", {}, {}},
    };
    for (const Case& c : cases) {
        event(c.type, c.data);
        std::vector<Json> got = sent();
        std::vector<std::string> types;
        for (const Json& d : got) {
            types.push_back(d["requestType"]);
            const Json want = c.type == "SourceFilterRemoved" ? Json{{"sourceName", "Cam"}} : Json::object();
            EXPECT_EQ(d["requestData"], want);
            reply(d["requestType"], d["requestType"] == "GetInputList" ? Json{{"inputs", {{{"inputName", "Cam"}}}}}
                                                                      : Json::object(),
                  d["requestId"]);
        }
        EXPECT_EQ(types, c.types) << c.type;
        answer_all();
    }
    // Each re-request has its own counter value.
    event("CurrentSceneCollectionChanged", nullptr);
    std::vector<std::string> ids = sent_ids();
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_TRUE(ids[0].starts_with("init:GetSceneCollectionList:"));
    EXPECT_NE(ids[0].substr(ids[0].rfind(':')), ids[1].substr(ids[1].rfind(':')));
}

// A flood of list events costs one request in flight and one to follow.
TEST_F(ObsKeys, AFloodOfListEventsKeepsOneRequestOfEachInFlight) {
    identify();
    for (const auto& [type, id] : std::map<std::string, std::string>(asked)) reply(type, Json::object(), id);
    for (int i = 0; i < 1000; ++i) event("CurrentSceneCollectionChanged", nullptr);
    std::vector<Json> first = sent();
    EXPECT_EQ(first.size(), 4u);
    for (const Json& d : first) reply(d["requestType"], Json::object(), d["requestId"]);
    std::vector<Json> again = sent();
    EXPECT_EQ(again.size(), 4u);  // each asked once more: the events came after it went out
    for (const Json& d : again) reply(d["requestType"], Json::object(), d["requestId"]);
    EXPECT_TRUE(sent().empty());
}

// A peer that lists new source names and never answers the requests about
// them leaves nothing waiting for the names it no longer lists; a source
// still listed keeps its requests, and a late answer about a gone one
// changes nothing.
TEST_F(ObsKeys, RequestsAboutSourcesNoLongerListedAreNotWaitedFor) {
    identify();
    for (const auto& [type, id] : std::map<std::string, std::string>(asked)) reply(type, Json::object(), id);
    const size_t lists = h->asked.size();
    reload("GetSceneList", {{"scenes", {{{"sceneName", "Stays"}}}}});
    for (int round = 0; round < 50; ++round) {
        Json inputs = Json::array({{{"inputName", "Mic"}}});
        for (int i = 0; i < 10; ++i)
            inputs.push_back({{"inputName", fmt::format("Clip {}-{}", round, i)}, {"inputKind", "ffmpeg_source"}});
        reload("GetInputList", {{"inputs", inputs}});
        // Three requests for each of the eleven inputs, and the scene's filters.
        ASSERT_EQ(h->asked.size(), lists + 10 * 3 + 2 + 1) << "round " << round;
    }
    sent();
    // What stays waiting is about sources still listed: answered, it applies
    // (Mic's mute was asked again meanwhile, so it goes out once more).
    reply("GetInputMute", {{"inputMuted", true}}, "init:mute:Mic");
    EXPECT_EQ(key("obs.input.mic.muted"), true);
    reply("GetMediaInputStatus", {{"mediaState", "OBS_MEDIA_STATE_PLAYING"}}, "init:media:Clip 0-0");
    EXPECT_EQ(key("obs.input.clip_0_0.playing"), "<absent>");
    EXPECT_EQ(sent_ids(), std::vector<std::string>{"init:mute:Mic"});
}

TEST_F(ObsKeys, LinkDownResetsOutputsAndTheLiveSceneOnly) {
    identify();
    answer("GetSceneList", {{"scenes", {{{"sceneName", "A"}}, {{"sceneName", "B"}}}}, {"currentProgramSceneName", "A"},
                            {"currentPreviewSceneName", "A"}});
    for (std::string_view k : {"obs.connected", "obs.streaming", "obs.recording", "obs.record_paused", "obs.replay",
                               "obs.virtualcam", "obs.studio", "obs.input.mic.muted"})
        obs_publish(*h, k, true);
    obs_link_down(*h);
    for (std::string_view k : {"obs.connected", "obs.streaming", "obs.recording", "obs.record_paused", "obs.replay",
                               "obs.virtualcam", "obs.scene.a.live", "obs.scene.b.live"})
        EXPECT_EQ(key(k), false) << k;
    for (std::string_view k : {"obs.studio", "obs.scene.a.preview", "obs.input.mic.muted"}) EXPECT_EQ(key(k), true) << k;
    EXPECT_EQ(key("obs.scene"), "A");
}

TEST(ObsFrames, IdentifyAuthenticatesOnlyWhenAskedAndNeverBreaksOnBadFrames) {
    auto plain = obs_identify_frame(Json{{"rpcVersion", 1}}, "pw");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, R"({"d":{"eventSubscriptions":1407,"rpcVersion":1},"op":1})");
    auto asked = obs_identify_frame(Json{{"authentication", {{"salt", "s"}, {"challenge", "c"}}}}, "pw");
    ASSERT_TRUE(asked);
    EXPECT_EQ(Json::parse(*asked)["d"]["authentication"].get<std::string>().size(), 44u);
    EXPECT_FALSE(obs_identify_frame(Json{{"authentication", {{"salt", "s"}}}}, ""));

    boost::asio::io_context io;
    auto h = obs_new(state_handle_new());
    auto q = ws_outgoing_new(io.get_executor());
    for (std::string_view bad : {"", "nope", "[]", R"({"op":-1})", R"({"op":"7","d":{}})", R"({"op":7})",
                                 R"({"op":5,"d":[1]})", R"({"op":7,"d":{"requestType":5,"requestStatus":{"result":true}}})",
                                 R"({"op":7,"d":{"requestType":"GetSceneList","requestStatus":{"result":true},"responseData":{"scenes":7}}})"})
        EXPECT_EQ(obs_handle_text(*h, q.sender, bad, "pw"), ObsFrameEnd::go_on) << bad;
    EXPECT_EQ(obs_handle_text(*h, q.sender, R"({"op":0,"d":{"authentication":{}}})", ""), ObsFrameEnd::needs_password);
    EXPECT_FALSE(obs_is_connected(*h));
    EXPECT_EQ(obs_handle_text(*h, q.sender, R"({"op":2,"d":{}})", ""), ObsFrameEnd::go_on);
    EXPECT_TRUE(obs_is_connected(*h));
}

TEST(ObsFrames, NotAnsweringTexts) {
    EXPECT_EQ(obs_not_answering_text("ws://127.0.0.1:4455"),
              "OBS isn't answering. In OBS, open Tools, WebSocket Server Settings, tick Enable WebSocket server, and "
              "click Apply.");
    for (auto [address, shown] : std::vector<std::pair<std::string, std::string>>{
             {"ws://192.168.1.20:4455/", "192.168.1.20:4455"},
             {"ws://ws://x:1//", "x:1"},
             {"wss://obs.example:443", "obs.example:443"},
             {"ws://127.0.0.1:4456", "127.0.0.1:4456"}})
        EXPECT_EQ(obs_not_answering_text(address),
                  "OBS isn't answering at " + shown +
                      ". Check OBS is open there, with Enable WebSocket server ticked and applied, and that this is "
                      "its Server IP.");
}

}  // namespace

namespace {

// Every "obs." key and every queued frame of a handle, to compare two of them.
struct Outcome {
    std::vector<std::pair<std::string, Json>> keys;
    std::vector<std::string> frames;
    bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(ObsHandle& h, ChannelReceiver<std::string>& rx) {
    Outcome o;
    h.state->with([&](StateTree& t) {
        for (const std::string& k : state_keys_with_prefix(t, "obs.")) o.keys.emplace_back(k, *state_get(t, k));
    });
    std::optional<std::string> m;
    while (rx.try_receive(m) == TryReceive::value) o.frames.push_back(*m);
    return o;
}

}  // namespace

// Events are read from their text without a parsed document when they are in
// OBS's plain form; the frame must then do exactly what the parsed one does,
// and anything the scan does not take must still reach the parser.
TEST(ObsFrames, ScannedEventsDoWhatParsedOnesDo) {
    struct Case {
        std::string text;
        bool scanned;  // taken by the scan, not the parser
        bool changes;  // writes a key or sends a request
    };
    const Case cases[] = {
        {R"({"op":5,"d":{"eventType":"InputMuteStateChanged","eventIntent":8,"eventData":{"inputName":"Mic 1","inputUuid":"0b8c","inputMuted":true}}})", true, true},
        {R"( { "d" : { "eventData" : { "inputMuted" : true , "inputName" : "Aux" } , "eventType" : "InputMuteStateChanged" } , "op" : 5 } )", true, true},
        // The last of a repeated member counts, as in a parsed object.
        {R"({"op":5,"d":{"eventType":"InputMuteStateChanged","eventData":{"inputName":"A","inputName":"B","inputMuted":true,"inputMuted":false}}})", true, true},
        // Members of other types read as absent.
        {R"({"op":5,"d":{"eventType":"InputMuteStateChanged","eventData":{"inputName":"Cam","inputMuted":1}}})", true, true},
        {R"({"op":5,"d":{"eventType":"InputMuteStateChanged","eventData":{"inputName":["Cam"],"inputMuted":true}}})", true, false},
        {R"({"op":5,"d":{"eventType":"StreamStateChanged","eventData":{"outputActive":true,"outputState":"OBS_WEBSOCKET_OUTPUT_STARTED","x":{"y":[1,-2.5,null,{}]}}}})", true, true},
        {R"({"op":5,"d":{"eventType":"CurrentProgramSceneChanged","eventData":{"sceneName":"Live: Main"}}})", true, true},
        {R"({"op":5,"d":{"eventType":"CurrentPreviewSceneChanged","eventData":null}})", true, false},
        {R"({"op":5,"d":{"eventType":"CurrentPreviewSceneChanged","eventData":{"sceneName":"b"}}})", true, true},
        {R"({"op":5,"d":{"eventType":"SceneNameChanged","eventData":{"oldSceneName":"a","sceneName":"b"}}})", true, true},
        {R"({"op":5,"d":{"eventType":7,"eventData":{"outputActive":true}}})", true, false},
        {R"({"op":5,"d":{"eventType":"SourceFilterEnableStateChanged","eventData":{"sourceName":"Cam","filterName":"Blur","filterEnabled":true}},"extra":[true,false]})", true, true},
        // Left to the parser: escapes, bytes past ASCII, exponents, other ops and repeated frame members.
        {R"({"op":5,"d":{"eventType":"InputMuteStateChanged","eventData":{"inputName":"Mic \"2\"","inputMuted":true}}})", false, true},
        {R"({"op":5,"d":{"eventType":"InputMuteStateChanged","eventData":{"inputName":"Mic \u0041","inputMuted":true}}})", false, true},
        {"{\"op\":5,\"d\":{\"eventType\":\"InputMuteStateChanged\",\"eventData\":{\"inputName\":\"Mic \xc3\xa9\",\"inputMuted\":true}}}", false, true},
        {"{\"op\":5,\"d\":{\"eventType\":\"InputMuteStateChanged\",\"eventData\":{\"inputName\":\"Mic \xc3\",\"inputMuted\":true}}}", false, false},
        {R"({"op":5,"d":{"eventType":"InputVolumeChanged","eventData":{"inputName":"Mic","inputVolumeMul":1e-3}}})", false, false},
        {R"({"op":5.0,"d":{"eventType":"StreamStateChanged","eventData":{"outputActive":true}}})", false, true},
        {R"({"op":5e0,"d":{"eventType":"StreamStateChanged","eventData":{"outputActive":true}}})", false, true},
        {R"({"op":5.5,"d":{"eventType":"StreamStateChanged","eventData":{"outputActive":true}}})", false, false},
        {R"({"op":05,"d":{"eventType":"StreamStateChanged","eventData":{"outputActive":true}}})", false, false},
        {R"({"op":5,"op":7,"d":{"eventType":"StreamStateChanged","eventData":{"outputActive":true}}})", false, false},
        {R"({"op":5,"d":{"eventType":"StreamStateChanged","eventData":{"outputActive":true},"eventType":"X"}})", false, false},
        {R"({"op":5,"d":{"eventType":"StreamStateChanged","eventData":{"outputActive":true}}} x)", false, false},
        {R"({"op":5,"d":{"eventType":"StreamStateChanged","eventData":{"outputActive":tru}}})", false, false},
        {R"({"op":5,"d":{"eventType":"StreamStateChanged","eventData":{"outputActive":true,}}})", false, false},
        {R"({"op":7,"d":{"requestType":"GetStudioModeEnabled","requestId":"init:GetStudioModeEnabled:6","requestStatus":{"result":true},"responseData":{"studioModeEnabled":true}}})", false, true},
        {R"({"op":7,"d":{"requestType":"GetStudioModeEnabled","requestId":"init:x:1","requestStatus":{"result":true},"responseData":{"studioModeEnabled":true}}})", false, false},
        {R"({"op":5,"d":[]})", false, false},
    };
    boost::asio::io_context io;
    // Both handles identified and loaded alike: the inputs and scenes the
    // events name are listed, and the studio mode request still waits.
    auto loaded = [](ObsHandle& h, WsOutgoing& q) {
        obs_handle_frame(h, q.sender, Json{{"op", 2}, {"d", Json::object()}}, "");
        std::vector<Json> asked;
        std::optional<std::string> m;
        while (q.receiver.try_receive(m) == TryReceive::value) asked.push_back(Json::parse(*m)["d"]);
        Json inputs = Json::array();
        for (const char* name : {"Mic 1", "Aux", "B", "Cam", "Mic \"2\"", "Mic A", "Mic \xc3\xa9"})
            inputs.push_back({{"inputName", name}});
        for (const Json& d : asked) {
            Json data = Json::object();
            if (d["requestType"] == "GetStudioModeEnabled") continue;
            if (d["requestType"] == "GetInputList") data = {{"inputs", inputs}};
            if (d["requestType"] == "GetSceneList") data = {{"scenes", {{{"sceneName", "b"}}}}};
            obs_handle_reply(h, q.sender, {{"requestType", d["requestType"]}, {"requestId", d["requestId"]},
                                           {"requestStatus", {{"result", true}}}, {"responseData", data}});
        }
        obs_handle_reply(h, q.sender, {{"requestType", "GetSourceFilterList"}, {"requestId", "init:filters:Cam"},
                                       {"requestStatus", {{"result", true}}},
                                       {"responseData", {{"filters", {{{"filterName", "Blur"}}}}}}});
        while (q.receiver.try_receive(m) == TryReceive::value) {
        }
    };
    for (const Case& c : cases) {
        EXPECT_EQ(obs_event_scan(c.text).has_value(), c.scanned) << c.text;
        auto scanned = obs_new(state_handle_new());
        auto parsed = obs_new(state_handle_new());
        auto qs = ws_outgoing_new(io.get_executor());
        auto qp = ws_outgoing_new(io.get_executor());
        loaded(*scanned, qs);
        loaded(*parsed, qp);
        const Outcome before = outcome_of(*scanned, qs.receiver);
        EXPECT_EQ(obs_handle_text(*scanned, qs.sender, c.text, ""), ObsFrameEnd::go_on);
        if (std::optional<Json> frame = json_try_parse(c.text)) obs_handle_frame(*parsed, qp.sender, *frame, "");
        Outcome a = outcome_of(*scanned, qs.receiver);
        Outcome b = outcome_of(*parsed, qp.receiver);
        EXPECT_EQ(a.keys != before.keys || !a.frames.empty(), c.changes) << c.text;
        EXPECT_EQ(a, b) << c.text;
    }
}

// Nesting is limited as the parser limits it: 128 levels are read, 129 are not JSON.
TEST(ObsFrames, ScannedEventsKeepTheNestingLimit) {
    auto frame = [](int levels) {
        // The frame itself is 3 levels deep at "eventData".
        std::string inner(levels - 3, '[');
        inner += std::string(levels - 3, ']');
        return R"({"op":5,"d":{"eventType":"StreamStateChanged","eventData":{"outputActive":true,"deep":)" + inner +
               "}}}";
    };
    EXPECT_TRUE(json_try_parse(frame(128)).has_value());
    EXPECT_TRUE(obs_event_scan(frame(128)).has_value());
    EXPECT_FALSE(json_try_parse(frame(129)).has_value());
    EXPECT_FALSE(obs_event_scan(frame(129)).has_value());
}

// What is kept of each shape OBS sends: the members some handler or verb
// reads, nothing else, and nothing at all of a type the host does not
// handle. Every frame also carries dense members nobody reads, beside its
// data and inside it.
TEST(ObsKeep, KeepsWhatTheHandlersReadOfEachTypeOnly) {
    std::string dense = "[0", dense_objects = "[{}";
    for (int i = 0; i < 3000; ++i) {
        dense += ",0";
        dense_objects += ",{}";
    }
    dense += "]";
    dense_objects += "]";
    // Junk beside "d"'s members and beside the data's own.
    auto with_junk = [&](Json frame) {
        if (!frame.is_object()) return frame;
        frame["note"] = Json::parse(dense_objects);
        if (frame["d"].is_object()) {
            frame["d"]["note"] = Json::parse(dense);
            for (const char* data : {"eventData", "responseData"})
                if (frame["d"].contains(data) && frame["d"][data].is_object())
                    frame["d"][data]["note"] = Json::parse(dense_objects);
        }
        return frame;
    };
    auto event = [](std::string type, Json data) {
        return Json{{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", 4}, {"eventData", data}}}};
    };
    const Json status = {{"result", false}, {"code", 501}, {"comment", "Not now"}};
    auto reply = [&](std::string type, Json data) {
        return Json{{"op", 7},
                    {"d", {{"requestType", type}, {"requestId", "deck:1"}, {"requestStatus", status},
                           {"responseData", data}}}};
    };
    struct Case {
        Json frame;
        Json kept;
    };
    const Case cases[] = {
        {{{"op", 0}, {"d", {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1},
                            {"authentication", {{"salt", "s"}, {"challenge", "c"}, {"x", 1}}}}}},
         {{"op", 0}, {"d", {{"authentication", {{"salt", "s"}, {"challenge", "c"}}}}}}},
        {{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}, {{"op", 2}}},
        {event("SourceFilterEnableStateChanged",
               {{"sourceName", "Cam"}, {"filterName", "Blur"}, {"filterEnabled", true}, {"filterIndex", 2}}),
         {{"op", 5}, {"d", {{"eventType", "SourceFilterEnableStateChanged"},
                            {"eventData", {{"sourceName", "Cam"}, {"filterName", "Blur"}, {"filterEnabled", true}}}}}}},
        {event("RecordStateChanged", {{"outputActive", true}, {"outputState", "S"}, {"outputPath", "/r.mkv"}}),
         {{"op", 5}, {"d", {{"eventType", "RecordStateChanged"},
                            {"eventData", {{"outputActive", true}, {"outputState", "S"}}}}}}},
        {event("MediaInputActionTriggered", {{"inputName", "Clip"}, {"mediaAction", "A"}}),
         {{"op", 5}, {"d", {{"eventType", "MediaInputActionTriggered"},
                            {"eventData", {{"inputName", "Clip"}, {"mediaAction", "A"}}}}}}},
        {event("SceneNameChanged", {{"oldSceneName", "A"}, {"sceneName", "B"}}),
         {{"op", 5}, {"d", {{"eventType", "SceneNameChanged"}, {"eventData", Json::object()}}}}},
        // Types and ops the host does not handle: dropped whole.
        {event("InputSettingsChanged", {{"inputName", "Mic"}, {"inputSettings", Json::parse(dense_objects)}}), nullptr},
        {event("", Json::object()), nullptr},
        {{{"op", 5}, {"d", {{"eventData", Json::object()}}}}, nullptr},
        {{{"op", 6}, {"d", {{"requestType", "GetSceneList"}}}}, nullptr},
        {{{"op", "5"}, {"d", {{"eventType", "StreamStateChanged"}}}}, nullptr},
        {Json::array({5}), nullptr},
        // Replies: the outcome always; the data a reader reads of that type.
        {reply("GetRecordStatus", {{"outputActive", true}, {"outputPaused", false}, {"outputTimecode", "00:01"}}),
         {{"op", 7}, {"d", {{"requestType", "GetRecordStatus"}, {"requestId", "deck:1"}, {"requestStatus", status},
                            {"responseData", {{"outputActive", true}, {"outputPaused", false}}}}}}},
        {reply("GetSceneItemId", {{"sceneItemId", 7}}),
         {{"op", 7}, {"d", {{"requestType", "GetSceneItemId"}, {"requestId", "deck:1"}, {"requestStatus", status},
                            {"responseData", {{"sceneItemId", 7}}}}}}},
        {reply("SetCurrentProgramScene", {{"x", 1}}),
         {{"op", 7}, {"d", {{"requestType", "SetCurrentProgramScene"}, {"requestId", "deck:1"},
                            {"requestStatus", status}}}}},
        {reply("GetVersion", {{"platform", "linux"}}),
         {{"op", 7}, {"d", {{"requestType", "GetVersion"}, {"requestId", "deck:1"}, {"requestStatus", status}}}}},
    };
    for (const Case& c : cases) {
        const std::string text = with_junk(c.frame).dump();
        std::optional<Json> got = json_parse_keeping(text, *obs_keep());
        ASSERT_TRUE(got) << text.substr(0, 200);
        EXPECT_EQ(*got, c.kept) << c.frame.dump().substr(0, 200);
        // The scanned path's fallback reads alike, and text that is not JSON
        // stays not JSON.
        EXPECT_FALSE(json_parse_keeping(text + "]", *obs_keep())) << c.frame.dump().substr(0, 200);
    }
}

// A list keeps one item more than its handler takes, so the cap still shows,
// and a dense list of anything is never built past that.
TEST(ObsKeep, ListsKeepOneItemMoreThanTheirCap) {
    struct Case {
        std::string type, member;
        std::string item;
        std::size_t kept;
    };
    const Case cases[] = {
        {"GetSceneList", "scenes", R"({"sceneName":"S","sceneIndex":1})", obs::kListMost + 1},
        {"GetInputList", "inputs", R"({"inputName":"I","inputKind":"k","unversionedInputKind":"k"})", obs::kListMost + 1},
        {"GetSourceFilterList", "filters", R"({"filterName":"F","filterEnabled":true,"filterKind":"k"})",
         obs::kFiltersMost + 1},
        {"GetProfileList", "profiles", R"("P")", obs::kListMost + 1},
        {"GetSceneCollectionList", "sceneCollections", R"("C")", obs::kListMost + 1},
        {"GetSceneTransitionList", "transitions", R"({"transitionName":"T","transitionFixed":false})",
         obs::kListMost + 1},
        {"GetSceneList", "scenes", "{}", obs::kListMost + 1},
        {"GetSceneList", "scenes", "0", obs::kListMost + 1},
    };
    for (const Case& c : cases) {
        std::string list = "[" + c.item;
        for (int i = 1; i < 5000; ++i) list += "," + c.item;
        list += "]";
        const std::string text = R"({"op":7,"d":{"requestType":")" + c.type +
                                 R"(","requestId":"init:1","requestStatus":{"result":true},"responseData":{")" +
                                 c.member + R"(":)" + list + "}}}";
        std::optional<Json> got = json_parse_keeping(text, *obs_keep());
        ASSERT_TRUE(got) << c.type;
        const Json& kept = (*got)["d"]["responseData"][c.member];
        ASSERT_TRUE(kept.is_array()) << c.type;
        EXPECT_EQ(kept.size(), c.kept) << c.type;
        // Each item keeps the members its handler reads.
        Json item = Json::parse(c.item);
        if (item.is_object())
            for (const char* unread : {"sceneIndex", "unversionedInputKind", "filterKind", "transitionFixed"})
                item.erase(unread);
        EXPECT_EQ(kept.front(), item) << c.type;
    }
}
