// The "obs." verbs: every check text, every refusal text, the requests each
// verb sends (toggles resolved, stale items and studio mode refused), and
// the confirmations of a start or a pause at their real time limits.
#include <gtest/gtest.h>

#include "deck/deck_names.hpp"
#include "hub/hub.hpp"
#include "integrations/obs/requests.hpp"
#include "router/action_text.hpp"
#include "router/router.hpp"
#include "router/verb_table.hpp"
#include "integrations/obs/keys.hpp"
#include "integrations/obs/verbs.hpp"
#include "obs_rig.hpp"
#include "support/peers/fake_obs.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

// Calls the settings check directly, with no OBS and no hub: nullopt means the settings are
// accepted, and a text is compared word for word because it is what the user reads.
TEST(ObsVerbCheck, EveryRuleAndText) {
    struct Case {
        std::string verb;
        Json settings;
        std::optional<std::string> broken;
    };
    // 300 characters is past the 256 that a name may have.
    const std::string s300(300, 's');
    // The rows pin the edges of each rule. A blank name counts as none. -100 and 26 dB are both
    // accepted while 26.5 is not, and "10" as a string counts as no level. A missing input is
    // reported even when "db" is fine. A "do" that is no string, like the 1 for obs.filter,
    // passes. A chapter name is measured as it was typed: 257 spaces are too long, although blank
    // names are otherwise allowed.
    const Case cases[] = {
        {"obs.mute", {{"input", "Mic"}}, std::nullopt},
        {"obs.mute", {{"input", "  "}}, "choose the audio source"},
        {"obs.mute", {{"input", s300}}, "an OBS name is at most 256 characters"},
        {"obs.mute", {{"input", "Mic"}, {"do", "loud"}}, "'loud' is not one of mute, unmute, toggle"},
        {"obs.volume", {{"input", "Mic"}, {"db", 26}}, std::nullopt},
        {"obs.volume", {{"input", "Mic"}, {"db", -100}}, std::nullopt},
        {"obs.volume", {{"input", "Mic"}, {"db", 26.5}}, "OBS takes -100 to 26 dB"},
        {"obs.volume", {{"input", "Mic"}, {"db", "10"}}, "set the level in dB"},
        {"obs.volume", {{"db", 1}}, "choose the audio source"},
        {"obs.media", {{"input", "Clip"}}, std::nullopt},
        {"obs.media", {{"input", "Clip"}, {"do", "rewind"}}, "choose what the media source does"},
        {"obs.media", {}, "choose the media source"},
        {"obs.scene", {{"scene", " "}}, "choose the scene"},
        {"obs.preview", {}, "choose the scene"},
        {"obs.source", {{"scene", "A"}}, "choose the source"},
        {"obs.source", {{"scene", "A"}, {"source", "Cam"}, {"do", "flip"}}, "'flip' is not one of show, hide, toggle"},
        {"obs.filter", {{"source", "Cam"}}, "choose the filter"},
        {"obs.filter", {{"source", "Cam"}, {"filter", "Blur"}, {"do", 1}}, std::nullopt},
        {"obs.filter", {{"source", "Cam"}, {"filter", "Blur"}, {"do", "up"}}, "'up' is not one of on, off, toggle"},
        {"obs.profile", {}, "choose the profile"},
        {"obs.transition", {}, "choose the transition"},
        {"obs.collection", {{"collection", ""}}, "choose the scene collection"},
        {"obs.stream", {{"do", "go"}}, "'go' is not one of start, stop, toggle"},
        {"obs.studio", {{"do", "pause"}}, "'pause' is not one of start, stop, toggle"},
        {"obs.virtualcam", {}, std::nullopt},
        {"obs.record", {{"do", "pause"}}, std::nullopt},
        {"obs.record", {{"do", "save"}}, "'save' is not one of start, stop, toggle, pause"},
        {"obs.replay", {{"do", "pause"}}, "'pause' is not one of save, start, stop, toggle"},
        {"obs.chapter", {{"name", std::string(256, 'c')}}, std::nullopt},
        {"obs.chapter", {{"name", std::string(257, ' ')}}, "a chapter's name is at most 256 characters"},
        {"obs.screenshot", {}, std::nullopt},
        {"obs.transition_now", {}, std::nullopt},
        {"obs.teleport", {}, "'obs.teleport' is not one of OBS's actions here"},
    };
    for (const Case& c : cases) EXPECT_EQ(obs_verb_check(c.verb, c.settings), c.broken) << c.verb << c.settings.dump();
}

// The sentence depends on the request as well as the code: 501 reads "OBS isn't streaming." after
// StopStream but "Start the replay buffer in OBS first." after SaveReplayBuffer. nullopt means
// there is no sentence for the refusal, and the caller falls back to a general one.
TEST(ObsErrorText, EveryRow) {
    struct Case {
        std::string type;
        uint64_t code;
        std::string comment;
        std::optional<std::string> text;
    };
    // Some rows are decided by OBS's comment instead of the code. 207 has a sentence only when the
    // comment speaks of missing audio support, and code 0 on SaveReplayBuffer is recognised by
    // "not available". The odd capitals show that the match ignores case.
    const Case cases[] = {
        {"SetInputMute", 207, "Input Does Not Support AUDIO", "That source has no sound in OBS. Pick another in Morvik Deck on your PC."},
        {"SetInputMute", 207, "no input", std::nullopt},
        {"StartReplayBuffer", 504, "", "Turn on the replay buffer in OBS (Settings, Output, Replay Buffer)."},
        {"SaveReplayBuffer", 0, "Replay buffer NOT AVAILABLE", "Turn on the replay buffer in OBS (Settings, Output, Replay Buffer)."},
        {"SaveReplayBuffer", 501, "", "Start the replay buffer in OBS first."},
        {"CreateRecordChapter", 501, "", "OBS isn't recording, so there's no chapter to mark."},
        {"CreateRecordChapter", 0, "", "A chapter marker needs OBS recording as Hybrid MP4 (Settings, Output, Recording Format)."},
        {"StartStream", 500, "", "OBS is already doing that."},
        {"StopStream", 501, "", "OBS isn't streaming."},
        {"ToggleRecordPause", 501, "", "OBS isn't recording."},
        {"StopVirtualCam", 501, "", "OBS's virtual camera isn't on."},
        {"StopReplayBuffer", 501, "", "Start the replay buffer in OBS first."},
        {"TriggerMediaInputAction", 501, "", "OBS isn't running that now."},
        {"TriggerStudioModeTransition", 506, "", "Turn on Studio Mode in OBS first."},
        {"SetCurrentProgramScene", 600, "", "OBS doesn't have that now. Pick another in Morvik Deck on your PC."},
        {"SetCurrentProgramScene", 204, "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(obs_error_text(c.type, c.code, c.comment), c.text) << c.type << c.code;
}

// Runs each verb through a connected client against the fake OBS and compares what arrived there.
// A test scripts the fake's replies, puts keys in the state tree with set(), and then looks at the
// requests or at the outcome.
class ObsVerbs : public ::testing::Test {
protected:
    void SetUp() override {
        rig.start_url(obs.url());
        ASSERT_TRUE(eventually([&] { return obs_is_connected(*rig.h); }));
        // sent_by() takes whatever arrives after its starting count as the verb's own, so the
        // load's requests have to be in before a test begins.
        ASSERT_TRUE(obs.wait([](const FakeObs& o) { return o.requests().size() >= 10; }));
        // The load's own keys are in before a test sets its own.
        ASSERT_TRUE(eventually([&] { return rig.key("obs.studio") != "<absent>"; }));
    }
    // Blocks until the verb has finished. The outcome is an error, or a success that is either
    // empty, when nothing is left to confirm, or holds a receiver on which the confirmation
    // arrives later.
    ObsVerbOutcome run(std::string verb, Json settings) {
        return rig.run(obs_run_verb(rig.h, std::move(verb), std::move(settings)));
    }
    // The requests a verb sent: (type, data).
    std::vector<Json> sent_by(std::string verb, Json settings, ObsVerbOutcome* outcome = nullptr) {
        // The log only has to be cut at its old length, since run() returns after the verb's
        // requests are through. This holds as long as the client sends nothing of its own
        // meanwhile, so a test that fires events waits for their effect first.
        size_t before = obs.requests().size();
        ObsVerbOutcome r = run(std::move(verb), std::move(settings));
        std::vector<Json> out;
        auto all = obs.requests();
        // Each entry becomes a two-element array, so [1][1] on the result is the data of the
        // second request.
        for (size_t i = before; i < all.size(); ++i) out.push_back({all[i]["requestType"], all[i]["requestData"]});
        if (outcome) *outcome = std::move(r);
        return out;
    }
    // Publishes straight into the state tree, without an event from the fake, so a test can pick
    // the state a verb will see.
    void set(std::string_view key, Json v) { obs_publish(*rig.h, key, std::move(v)); }
    // Waits on the rig's own pool, which outlives every notification.
    AnswerResult<Json> wait_answer(AnswerReceiver<Json>& rx, std::chrono::milliseconds limit) {
        return rig.run(rx.wait(limit));
    }

    // Declared before the rig and so destroyed after it: the client's threads are joined while the
    // fake still exists.
    FakeObs obs;
    ObsRig rig;
};

// Compares the exact requests, in order, for each row. One without "do" is a toggle where the verb
// has one, and a verb that must know the present state to toggle asks OBS for it first.
TEST_F(ObsVerbs, RequestsEachVerbSends) {
    // These replies fix which way each toggle goes: an enabled scene item is hidden, a filter that
    // is off is turned on, and playing media is paused. The id 7 has to turn up again in the
    // requests that follow the lookup.
    obs.respond("GetSceneItemId", {{"sceneItemId", 7}});
    obs.respond("GetSceneItemEnabled", {{"sceneItemEnabled", true}});
    obs.respond("GetSourceFilter", {{"filterEnabled", false}});
    obs.respond("GetMediaInputStatus", {{"mediaState", "OBS_MEDIA_STATE_PLAYING"}});
    obs.respond("GetRecordDirectory", {{"recordDirectory", "/videos"}});
    set("obs.studio", true);
    set("obs.scene", "Live");
    struct Case {
        std::string verb;
        Json settings;
        std::vector<Json> requests;
    };
    // An explicit "do" skips the question about the present state: obs.media with "restart" sends
    // one request where the toggle sends two. obs.source still looks up the item's id, as OBS
    // enables items by number. Names go out with their spaces, except a chapter's, which is
    // trimmed: " Part 2 " is sent as "Part 2" and a blank one is left out. obs.preview and
    // obs.transition_now get through only because obs.studio was set to true above.
    const Case cases[] = {
        // OBS takes any text as a name: "Mic " and "Mic" are two inputs.
        {"obs.mute", {{"input", " Mic "}}, {{"ToggleInputMute", {{"inputName", " Mic "}}}}},
        {"obs.mute", {{"input", "Mic"}, {"do", "mute"}}, {{"SetInputMute", {{"inputName", "Mic"}, {"inputMuted", true}}}}},
        {"obs.volume", {{"input", "Mic"}, {"db", -6}}, {{"SetInputVolume", {{"inputName", "Mic"}, {"inputVolumeDb", -6.0}}}}},
        {"obs.media", {{"input", "Clip"}},
         {{"GetMediaInputStatus", {{"inputName", "Clip"}}},
          {"TriggerMediaInputAction", {{"inputName", "Clip"}, {"mediaAction", "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_PAUSE"}}}}},
        {"obs.media", {{"input", "Clip"}, {"do", "restart"}},
         {{"TriggerMediaInputAction", {{"inputName", "Clip"}, {"mediaAction", "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_RESTART"}}}}},
        {"obs.scene", {{"scene", "Intro"}}, {{"SetCurrentProgramScene", {{"sceneName", "Intro"}}}}},
        {"obs.scene", {{"scene", "Game "}}, {{"SetCurrentProgramScene", {{"sceneName", "Game "}}}}},
        {"obs.preview", {{"scene", "Intro"}}, {{"SetCurrentPreviewScene", {{"sceneName", "Intro"}}}}},
        {"obs.transition_now", {}, {{"TriggerStudioModeTransition", Json::object()}}},
        {"obs.studio", {}, {{"SetStudioModeEnabled", {{"studioModeEnabled", false}}}}},
        {"obs.source", {{"scene", "A"}, {"source", "Cam"}},
         {{"GetSceneItemId", {{"sceneName", "A"}, {"sourceName", "Cam"}}},
          {"GetSceneItemEnabled", {{"sceneName", "A"}, {"sceneItemId", 7}}},
          {"SetSceneItemEnabled", {{"sceneName", "A"}, {"sceneItemId", 7}, {"sceneItemEnabled", false}}}}},
        {"obs.source", {{"scene", "A"}, {"source", "Cam"}, {"do", "show"}},
         {{"GetSceneItemId", {{"sceneName", "A"}, {"sourceName", "Cam"}}},
          {"SetSceneItemEnabled", {{"sceneName", "A"}, {"sceneItemId", 7}, {"sceneItemEnabled", true}}}}},
        {"obs.filter", {{"source", "Cam"}, {"filter", "Blur"}},
         {{"GetSourceFilter", {{"sourceName", "Cam"}, {"filterName", "Blur"}}},
          {"SetSourceFilterEnabled", {{"sourceName", "Cam"}, {"filterName", "Blur"}, {"filterEnabled", true}}}}},
        {"obs.filter", {{"source", " Cam"}, {"filter", "Blur "}, {"do", "off"}},
         {{"SetSourceFilterEnabled", {{"sourceName", " Cam"}, {"filterName", "Blur "}, {"filterEnabled", false}}}}},
        {"obs.source", {{"scene", "A "}, {"source", " Cam"}, {"do", "hide"}},
         {{"GetSceneItemId", {{"sceneName", "A "}, {"sourceName", " Cam"}}},
          {"SetSceneItemEnabled", {{"sceneName", "A "}, {"sceneItemId", 7}, {"sceneItemEnabled", false}}}}},
        {"obs.media", {{"input", "Clip "}, {"do", "stop"}},
         {{"TriggerMediaInputAction", {{"inputName", "Clip "}, {"mediaAction", "OBS_WEBSOCKET_MEDIA_INPUT_ACTION_STOP"}}}}},
        {"obs.volume", {{"input", "Mic "}, {"db", 0}}, {{"SetInputVolume", {{"inputName", "Mic "}, {"inputVolumeDb", 0.0}}}}},
        {"obs.preview", {{"scene", " Intro"}}, {{"SetCurrentPreviewScene", {{"sceneName", " Intro"}}}}},
        {"obs.profile", {{"profile", "P "}}, {{"SetCurrentProfile", {{"profileName", "P "}}}}},
        {"obs.transition", {{"transition", "Fade "}}, {{"SetCurrentSceneTransition", {{"transitionName", "Fade "}}}}},
        {"obs.collection", {{"collection", "C "}}, {{"SetCurrentSceneCollection", {{"sceneCollectionName", "C "}}}}},
        {"obs.stream", {{"do", "stop"}}, {{"StopStream", Json::object()}}},
        {"obs.record", {{"do", "stop"}}, {{"StopRecord", Json::object()}}},
        {"obs.replay", {{"do", "save"}}, {{"SaveReplayBuffer", Json::object()}}},
        {"obs.replay", {}, {{"ToggleReplayBuffer", Json::object()}}},
        {"obs.virtualcam", {{"do", "start"}}, {{"StartVirtualCam", Json::object()}}},
        {"obs.chapter", {{"name", "  "}}, {{"CreateRecordChapter", Json::object()}}},
        {"obs.chapter", {{"name", " Part 2 "}}, {{"CreateRecordChapter", {{"chapterName", "Part 2"}}}}},
    };
    // The settings are printed with a mismatch because several rows share a verb.
    for (const Case& c : cases) {
        ObsVerbOutcome r;
        EXPECT_EQ(sent_by(c.verb, c.settings, &r), c.requests) << c.verb << c.settings.dump();
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_FALSE(*r) << c.verb;  // done, nothing pending
    }
    // Kept out of the table because the path holds the current time. The verb first asks for the
    // recording folder, then asks for the picture to be saved there.
    ObsVerbOutcome shot;
    auto requests = sent_by("obs.screenshot", Json::object(), &shot);
    ASSERT_EQ(requests.size(), 2u);
    std::string path = requests[1][1]["imageFilePath"];
    EXPECT_TRUE(path.starts_with("/videos/Screenshot ")) << path;
    // Only the length can be compared, as the time differs on each run. The folder and prefix take
    // 19 characters, the date and time 19 and ".png" 4, so 42 in all; a month or hour without its
    // leading zero would come out shorter.
    EXPECT_EQ(path.size(), std::string("/videos/Screenshot 2026-03-02 09-05-03.png").size());
    // The scene comes from the obs.scene key set at the top.
    EXPECT_EQ(requests[1][1]["sourceName"], "Live");
}

// A name counts as gone only if the client once had it in a list and a later list lacks it. The
// test therefore loads the names, empties the lists and loads again, and then checks that stale
// names are refused while unknown ones are not.
TEST_F(ObsVerbs, RefusalsBeforeAnythingIsSent) {
    // Intro, a long name and Cam's Blur are listed, then gone.
    const std::string long_name(100, 'n');
    obs.respond("GetSceneList", {{"scenes", {{{"sceneName", "Intro"}}, {{"sceneName", long_name}}}}});
    obs.respond("GetInputList", {{"inputs", {{{"inputName", "Cam"}}}}});
    obs.respond_with("GetSourceFilterList", [](const Json& d) {
        return d.value("sourceName", "") == "Cam" ? Json{{"filters", {{{"filterName", "Blur"}}}}}
                                                  : Json{{"filters", Json::array()}};
    });
    // The replies are changed first and the events sent after, because an event is what makes the
    // client ask for its lists again.
    obs.event("SceneListChanged", Json::object());
    obs.event("InputCreated", Json::object());
    // The names must have been seen before the replies are emptied below. Otherwise the client
    // could miss them, and they would count as unknown instead of gone.
    ASSERT_TRUE(eventually([&] { return rig.key("obs.filter.cam_blur.name") == "Blur"; }));
    obs.respond("GetSceneList", {{"scenes", Json::array()}});
    obs.respond_with("GetSourceFilterList", [](const Json&) { return Json{{"filters", Json::array()}}; });
    obs.event("SceneListChanged", Json::object());
    obs.event("SourceFilterRemoved", {{"sourceName", "Cam"}});
    ASSERT_TRUE(eventually([&] {
        // Both lists are waited for, as each event leads to a reload of its own. The input Cam
        // stays listed; only its filter goes.
        return obs_item_gone(*rig.h, "obs.scene.", "Intro") && obs_filter_gone(*rig.h, "Cam", "Blur");
    }));
    struct Case {
        std::string verb;
        Json settings;
        std::string text;
    };
    // Besides the stale names, these rows rest on keys this test leaves unset: studio mode isn't
    // on, nothing is recording and no live scene is known. obs.source is refused for its scene
    // before its source is looked at, and the last row shows that running a verb checks its
    // settings too.
    const Case cases[] = {
        {"obs.scene", {{"scene", "Intro"}}, "Intro isn't in OBS now. Pick another in Morvik Deck on your PC."},
        {"obs.source", {{"scene", "Intro"}, {"source", "x"}}, "Intro isn't in OBS now. Pick another in Morvik Deck on your PC."},
        {"obs.filter", {{"source", "Cam"}, {"filter", "Blur"}}, "Blur isn't in OBS now. Pick another in Morvik Deck on your PC."},
        {"obs.preview", {{"scene", "Other"}}, "Turn on Studio Mode in OBS first."},
        {"obs.transition_now", {}, "Turn on Studio Mode in OBS first."},
        {"obs.record", {{"do", "pause"}}, "OBS isn't recording, so there's nothing to pause."},
        {"obs.screenshot", {}, "OBS hasn't said which scene is live"},
        {"obs.scene", {}, "choose the scene"},
    };
    for (const Case& c : cases) {
        ObsVerbOutcome r;
        // The refusal must come from the client's own knowledge, so the fake may not see even a
        // question.
        EXPECT_TRUE(sent_by(c.verb, c.settings, &r).empty()) << c.verb;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.text);
    }
    // A scene never loaded goes to OBS as it is; so does "Intro ", which is
    // not the "Intro" that went.
    EXPECT_EQ(sent_by("obs.scene", {{"scene", "Unseen"}}).size(), 1u);
    // Staleness is judged on the exact name, trailing space included.
    EXPECT_EQ(sent_by("obs.scene", {{"scene", "Intro "}}),
              (std::vector<Json>{{"SetCurrentProgramScene", {{"sceneName", "Intro "}}}}));
    // A long stale name is cut to 60 characters.
    auto r = run("obs.scene", {{"scene", long_name}});
    // The name has 100 characters, of which the message keeps 60, with no mark for the cut.
    EXPECT_EQ(r.error().display(), std::string(60, 'n') + " isn't in OBS now. Pick another in Morvik Deck on your PC.");
    // Nothing in the scene: the source is not there.
    obs.respond("GetSceneItemId", {{"sceneItemId", -1}});
    // Scene A was never listed, so it isn't stale and the lookup does go out. The refusal comes
    // from the id -1 in OBS's reply.
    auto missing = run("obs.source", {{"scene", "A"}, {"source", "Cam"}});
    EXPECT_EQ(missing.error().display(), "Cam is not in A");
    // A refusal with a sentence shows it; one without falls back.
    obs.refuse("SetCurrentProgramScene", 600, "No source was found");
    // Zed was never listed either, so the request reaches the fake and it is OBS's refusal that is
    // turned into text.
    auto gone = run("obs.scene", {{"scene", "Zed"}});
    // Message means the error carries a sentence fit to show as it is. System, as for 207 "busy"
    // below, leaves the wording to the router.
    EXPECT_EQ(gone.error().cause(), VerbError::Cause::Message);
    EXPECT_EQ(gone.error().display(), "OBS doesn't have that now. Pick another in Morvik Deck on your PC.");
    obs.refuse("SetCurrentProgramScene", 207, "busy");
    EXPECT_EQ(run("obs.scene", {{"scene", "Zed"}}).error().cause(), VerbError::Cause::System);
}

// Two scenes whose long names share their first 64 characters: their keys
// show the same cut name, yet each keeps keys of its own, and a verb naming
// either, or the screenshot of the live one, reaches OBS with the whole name.
TEST_F(ObsVerbs, LongNamesReachOBSWhole) {
    // 77 characters, so the 64 that a key shows end inside the run of "s" and the two scenes look
    // alike there.
    const std::string head = "Studio " + std::string(70, 's');
    const std::string left = head + " left";
    const std::string right = head + " right";
    obs.respond("GetSceneList", {{"scenes", {{{"sceneName", left}}, {{"sceneName", right}}}},
                                 {"currentProgramSceneName", left}});
    obs.respond("GetRecordDirectory", {{"recordDirectory", "/videos"}});
    obs.event("SceneListChanged", Json::object());
    // The segments are made from the whole names, which is why they differ although the shown
    // names don't.
    const std::string l = key_segment(left), r = key_segment(right);
    // Waits for the second scene in the list; the keys of the first are then read without a wait.
    ASSERT_TRUE(eventually([&] { return rig.key("obs.scene." + r + ".name") == head.substr(0, 64); }));
    EXPECT_NE(l, r);
    EXPECT_EQ(rig.key("obs.scene." + l + ".name"), head.substr(0, 64));
    EXPECT_EQ(rig.key("obs.scene." + l + ".live"), true);
    // The key for the live scene is cut as well, so it can't serve as a name to send to OBS. The
    // screenshot below has to find the whole one elsewhere.
    EXPECT_EQ(rig.key("obs.scene"), head.substr(0, 64));
    // The whole names, looked up by key segment.
    const obs::LongNames whole = obs_long_names(*rig.h);
    for (const std::string& segment : {l, r}) {
        const std::string name = whole.scenes.at(segment);
        EXPECT_EQ(sent_by("obs.scene", {{"scene", name}}),
                  (std::vector<Json>{{"SetCurrentProgramScene", {{"sceneName", name}}}}));
    }
    // The loop compares the table only with itself, so this ties the entry to the name OBS gave.
    // The screenshot does the same for the left scene.
    EXPECT_EQ(whole.scenes.at(r), right);
    auto shot = sent_by("obs.screenshot", Json::object());
    ASSERT_EQ(shot.size(), 2u);
    EXPECT_EQ(shot[1][1]["sourceName"], left);
}

// Checks that the router and the hub reach the OBS verbs. No client is started: the hub first has
// no connection, then gets settings, and last a sender put in by hand.
TEST(ObsWiring, HubRouterChecksAndTheSetUpList) {
    // The verb families are installed before the router is asked about an "obs." verb.
    verb_families_install();
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    ASSERT_TRUE(hub->obs);
    EXPECT_EQ(check_action_settings("obs.scene", Json::object()), "choose the scene");
    EXPECT_EQ(check_action_settings("obs.screenshot", Json::object()), std::nullopt);
    // The settings are good, so this gets past the check and fails for lack of a connection. The
    // error has no sentence of its own, and action_error_text() picks one from the state of the
    // hub.
    VerbResult r = run_for_result(run_integration_verb(hub, "obs.scene", Json{{"scene", "A"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause(), VerbError::Cause::System);
    EXPECT_EQ(action_error_text(*hub, "obs.scene", r.error()),
              "OBS isn't connected. Open OBS on your PC, or check OBS in Morvik Deck on your PC.");
    EXPECT_TRUE(integrations_set_up(*hub).empty());
    // Being set up depends on the stored settings alone; there is still no connection at this
    // point.
    hub->obs->settings.put_for_tests(obs::Settings{"ws://127.0.0.1:4455", ""});
    EXPECT_EQ(integrations_set_up(*hub), std::vector<std::string_view>{"obs"});
    // Connected: a refusal without a sentence says OBS couldn't do it.
    {
        // The sender is shared state and is replaced under its mutex.
        std::lock_guard lk(hub->obs->sender_mu);
        boost::asio::io_context io;
        hub->obs->sender = ws_outgoing_new(io.get_executor()).sender;
    }
    // The same kind of error as before now reads differently, because a sender is present and the
    // hub counts as connected.
    EXPECT_EQ(action_error_text(*hub, "obs.scene", VerbError::system("OBS refused X: y")),
              "OBS couldn't do that. Check the button in Morvik Deck on your PC.");
}

// A start succeeds as soon as OBS takes the request, but the output may still fail to come up. The
// verb therefore hands back a receiver, which answers once the state key turns true or the time
// runs out.
TEST_F(ObsVerbs, StartConfirmationsAtTheirRealLimits) {
    // Already streaming: a start is confirmed at its first look.
    set("obs.streaming", true);
    auto stream = run("obs.stream", {{"do", "start"}});
    // Checks both layers: the verb succeeded, and there is a confirmation to wait for.
    ASSERT_TRUE(stream && *stream);
    auto got = wait_answer(**stream, 500ms);
    ASSERT_EQ(got.status, AnswerStatus::answer);
    EXPECT_EQ(*got.value, (Json{{"ok", true}}));
    // A stop has nothing to confirm.
    auto stop = run("obs.stream", {{"do", "stop"}});
    EXPECT_TRUE(stop && !*stop);

    // Recording that never starts: the failure text after 5 s.
    set("obs.recording", false);
    // Taken before the verb runs, so the time measured can't come out shorter than the
    // confirmation's own 5 s.
    auto t0 = std::chrono::steady_clock::now();
    // With obs.recording false the toggle amounts to a start, so it is confirmed like one.
    auto record = run("obs.record", {{"do", "toggle"}});
    ASSERT_TRUE(record && *record);
    // Longer than the verb's 5 s, so that its own failure text arrives before this wait gives up.
    got = wait_answer(**record, 8s);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(*got.value, (Json{{"ok", false},
                                {"text", "OBS didn't start recording. Check OBS's recording settings (Settings, Output)."}}));
    EXPECT_GE(took, 5000ms);
    // Leaves 600 ms for the request and for slow threads.
    EXPECT_LT(took, 5600ms);

    // Recording that starts 1 s later, told by OBS's event.
    obs.on_request([](FakeObs& o, const std::string& type, const Json&) {
        if (type == "StartRecord") {
            std::thread([&o] {
                std::this_thread::sleep_for(1s);
                o.event("RecordStateChanged", {{"outputActive", true}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}});
            }).detach();
        }
    });
    auto started = run("obs.record", {{"do", "start"}});
    got = wait_answer(**started, 5s);
    EXPECT_EQ(*got.value, (Json{{"ok", true}}));
    // Toggle while recording: done, no confirmation.
    auto off = run("obs.record", {{"do", "toggle"}});
    // The event above has set obs.recording to true, so this toggle is a stop.
    EXPECT_TRUE(off && !*off);
}

// The verb notes whether the recording was paused, sends the toggle, waits and then asks for the
// record status. It worked if the pause state is now the opposite of the one noted.
TEST_F(ObsVerbs, PauseCheckReadsTheRecordStatusAfterwards) {
    set("obs.recording", true);
    // The key before the verb, OBS's status after it, and the confirmation expected from the two.
    struct Case {
        std::optional<bool> was_paused;  // none: key absent
        Json status;
        Json reply;
    };
    // An absent key counts as not paused, and so does a status without "outputPaused". In the
    // third row true therefore becomes false and the recording went on. In the fourth it is true
    // before and after, so nothing changed, and the text speaks of going on instead of pausing.
    const Case cases[] = {
        {std::nullopt, {{"outputActive", true}, {"outputPaused", true}}, {{"ok", true}}},
        {false, {{"outputActive", true}, {"outputPaused", false}},
         {{"ok", false},
          {"text", "OBS didn't pause the recording. Some recording formats can't pause (OBS, Settings, Output)."}}},
        {true, {{"outputActive", true}}, {{"ok", true}}},
        {true, {{"outputActive", true}, {"outputPaused", true}},
         {{"ok", false}, {"text", "OBS didn't go on recording. Check OBS."}}},
    };
    for (const Case& c : cases) {
        // Set anew for each row, because the row before has left its own result in the key.
        rig.h->state->with([&](StateTree& t) {
            if (c.was_paused)
                state_publish_obs(t, "obs.record_paused", *c.was_paused);
            else
                state_publish_obs(t, "obs.record_paused", nullptr);
        });
        obs.respond("GetRecordStatus", c.status);
        auto t0 = std::chrono::steady_clock::now();
        auto r = run("obs.record", {{"do", "pause"}});
        ASSERT_TRUE(r && *r);
        auto got = wait_answer(**r, 3s);
        // The status is asked for only after a pause of 600 ms, which gives OBS time to act on the
        // toggle.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
        EXPECT_EQ(*got.value, c.reply);
        const Json* paused = nullptr;
        Json now = rig.key("obs.record_paused");
        paused = &now;
        // The fake sends no event here, so the key can only have come from the status reply.
        EXPECT_EQ(*paused, c.status.value("outputPaused", false));
    }
    // OBS gone meanwhile: nothing confirmed, the key left alone.
    obs.never("GetRecordStatus");
    // The connection closes on the status request itself, so the toggle has gone out but its
    // result stays unknown.
    obs.on_request([](FakeObs& o, const std::string& type, const Json&) {
        if (type == "GetRecordStatus") o.close_all(1000);
    });
    auto r = run("obs.record", {{"do", "pause"}});
    auto got = wait_answer(**r, 3s);
    // An unknown result is reported as not ok, with a text that claims neither success nor
    // failure.
    EXPECT_EQ(*got.value, (Json{{"ok", false}, {"text", "OBS didn't say whether that worked. Check OBS."}}));
}

}  // namespace
