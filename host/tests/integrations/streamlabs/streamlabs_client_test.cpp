// The Streamlabs client against a fake Streamlabs Desktop on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "integrations/streamlabs/client.hpp"
#include "integrations/streamlabs/keys.hpp"
#include "integrations/streamlabs/verbs.hpp"
#include "support/log_capture.hpp"
#include "support/peers/tool_peers.hpp"
#include "support/json_text.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using test::FakeStreamlabs;
using test::wait_until;

// A key that isn't there reads as the text "absent", so comparing with true or false fails for it
// instead of matching by accident.
Json client_value(StreamlabsHandle& h, std::string_view k) { return test::key_value(*h.state, k); }

// The members are destroyed in reverse order: io goes before the fake and the log capture, so both
// outlast the threads' last work.
struct StreamlabsRig {
    LogCapture log;
    FakeStreamlabs fake;
    test::IoThreads io;
    std::shared_ptr<StreamlabsHandle> h = streamlabs_new(state_handle_new());
    // A test scripts the fake's scenes, model and sources before calling this, because the client
    // reads them as soon as its token is accepted.
    void start(std::string token = "tok") {
        h->settings.put_for_tests(streamlabs::Settings{fake.url("/api/websocket"), std::move(token)});
        boost::asio::co_spawn(io.io(), streamlabs_client(h), boost::asio::detached);
    }
    bool connected() { return client_value(*h, "slobs.connected") == true; }
};

TEST(StreamlabsClient, AuthenticatesSubscribesThenReadsEverything) {
    StreamlabsRig r;
    r.fake.set_scenes(J(R"([{"id":"scene_a","name":"Intro"},{"id":"scene_b","name":"Game"}])"));
    r.fake.set_active("scene_b");
    r.fake.set_model(J(R"({"streamingStatus":"live","recordingStatus":"offline","replayBufferStatus":"running"})"));
    r.fake.set_sources(J(R"([{"sourceId":"mic","name":"Mic","muted":true}])"));
    r.start();
    // The mute state comes from getSources, the last of the start-up requests, so by now the
    // frames checked below have been sent.
    ASSERT_TRUE(wait_until([&] { return client_value(*r.h, "slobs.input.mic.muted") == true; }));
    EXPECT_TRUE(r.connected());
    EXPECT_EQ(r.log.matching("[streamlabs] Connected to Streamlabs.").size(), 1u);
    auto frames = r.fake.frames();
    // Eleven is one auth, six subscriptions and four reads. The periodic refresh may already have
    // added more, hence "at least".
    ASSERT_GE(frames.size(), 11u);
    EXPECT_EQ(frames[0].dump(), R"({"id":1,"jsonrpc":"2.0","method":"auth","params":{"args":["tok"],"resource":"TcpServerService"}})");
    const char* subs[] = {"sceneSwitched", "sceneAdded", "sceneRemoved", "streamingStatusChange", "recordingStatusChange",
                          "replayBufferStatusChange"};
    // The subscriptions follow auth as frames 1 to 6 with the ids 10 to 15. The answers are
    // matched by these ids, so the order of the names matters.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(frames[1 + i]["id"], 10 + i);
        EXPECT_EQ(frames[1 + i]["method"], subs[i]);
    }
    EXPECT_EQ(r.fake.raw()[7], R"({"id":2,"jsonrpc":"2.0","method":"getScenes","params":{"args":[],"resource":"ScenesService"}})");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(frames[7 + i]["id"], 2 + i);
    ASSERT_TRUE(wait_until([&] { return client_value(*r.h, "slobs.scene.scene_b.live") == true; }));
    EXPECT_EQ(client_value(*r.h, "slobs.scene.scene_a.name"), "Intro");
    // The status words become booleans: "live" and "running" read as true, "offline" as false.
    EXPECT_EQ(client_value(*r.h, "slobs.streaming"), true);
    EXPECT_EQ(client_value(*r.h, "slobs.recording"), false);
    EXPECT_EQ(client_value(*r.h, "slobs.replay"), true);

    // Events: a known resourceId acts, an unknown one changes nothing.
    r.fake.push(FakeStreamlabs::event("never-given", "offline"));
    r.fake.push(FakeStreamlabs::event(FakeStreamlabs::resource_of("recordingStatusChange"), "recording"));
    r.fake.push(FakeStreamlabs::event(FakeStreamlabs::resource_of("sceneSwitched"), {{"id", "scene_a"}}));
    ASSERT_TRUE(wait_until([&] { return client_value(*r.h, "slobs.recording") == true; }, 4s));
    ASSERT_TRUE(wait_until([&] { return client_value(*r.h, "slobs.scene.scene_a.live") == true; }, 4s));
    // The event with the unknown resourceId said "offline" and went out before the two that have
    // now shown. Streaming still being true means that it was ignored, not that it is still on its
    // way.
    EXPECT_EQ(client_value(*r.h, "slobs.streaming"), true);

    // A verb and its refusal over the real connection.
    auto ok = r.io.run(streamlabs_run_verb(r.h, "slobs.scene", J(R"({"scene":"scene_b"})")));
    EXPECT_TRUE(ok);
    r.fake.set_verb(FakeStreamlabs::Verb::Refuse);
    auto refused = r.io.run(streamlabs_run_verb(r.h, "slobs.stream", J(R"({"do":"toggle"})")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Streamlabs refused toggleStreaming: Nope");
    // Streaming already: "start" sends nothing.
    size_t before = r.fake.frames().size();
    // The fake is still set to refuse, so the success comes from the published state alone:
    // "slobs.streaming" is already true and there is nothing to ask for.
    EXPECT_TRUE(r.io.run(streamlabs_run_verb(r.h, "slobs.stream", J(R"({"do":"start"})"))));
    for (const Json& f : r.fake.frames()) EXPECT_NE(f.value("method", ""), "startStreaming");
    (void)before;

    // A late answer: the verb has failed and the reply is passed over.
    r.fake.set_verb(FakeStreamlabs::Verb::Late);
    auto late = r.io.run(streamlabs_run_verb(r.h, "slobs.record", J("{}")));
    EXPECT_EQ(late.error().display(), "Streamlabs did not answer");
    // A verb that times out fails alone; the connection and its other work go on.
    EXPECT_TRUE(r.connected());
}

// The start-up (six subscriptions and the first reads) runs once per
// connection: a repeated "auth" answer is ignored, and so is a repeated
// subscription answer that names another resourceId. A flood of scene events
// asks for the scene list once at a time.
TEST(StreamlabsClient, ARepeatedAuthAnswerRedoesNothingAndEventsAskOnceAtATime) {
    StreamlabsRig r;
    r.start();
    ASSERT_TRUE(wait_until([&] { return r.connected(); }));
    // getSources closes the start-up, so the count taken below already includes the start-up's own
    // getScenes.
    ASSERT_TRUE(r.fake.wait_frame([](const Json& f) { return f.value("method", "") == "getSources"; }));
    auto count = [&](std::string_view method) {
        size_t n = 0;
        for (const Json& f : r.fake.frames()) n += f.value("method", "") == method;
        return n;
    };
    const size_t scenes = count("getScenes");
    for (int i = 0; i < 50; ++i) r.fake.push(R"({"id":1,"jsonrpc":"2.0","result":true})");
    // If each event led to a request, this would add 200 getScenes. While one is unanswered,
    // further events are folded into a single follow-up.
    for (int i = 0; i < 200; ++i) r.fake.push(FakeStreamlabs::event(FakeStreamlabs::resource_of("sceneAdded"), nullptr));
    // Id 13 is the subscription to streamingStatusChange, the fourth from 10. If this second
    // answer were taken, "other" would stand for that subscription and the "live" event after it
    // would turn streaming on. The check for false further down shows that it doesn't.
    r.fake.push(R"({"id":13,"jsonrpc":"2.0","result":{"_type":"SUBSCRIPTION","resourceId":"other"}})");
    r.fake.push(FakeStreamlabs::event("other", "live"));
    r.fake.push(FakeStreamlabs::event(FakeStreamlabs::resource_of("recordingStatusChange"), "recording"));
    // The pushes go out in order after the next refresh; the last one shows.
    ASSERT_TRUE(wait_until([&] { return client_value(*r.h, "slobs.recording") == true; }, 5s));
    // The refresh's, one for the events, one more after its answer, perhaps the next refresh's.
    EXPECT_LE(count("getScenes") - scenes, 4u);
    for (const auto& s : kSlobsSubscriptions) EXPECT_EQ(count(s.method), 1u) << s.method;
    EXPECT_EQ(count("getModel"), 1u);
    EXPECT_EQ(count("activeSceneId"), 1u);
    EXPECT_EQ(client_value(*r.h, "slobs.streaming"), false);
    EXPECT_EQ(r.log.matching("[streamlabs] Connected to Streamlabs.").size(), 1u);
}

TEST(StreamlabsClient, ListsAreReadAgainEveryTwoSeconds) {
    StreamlabsRig r;
    r.start();
    ASSERT_TRUE(wait_until([&] { return r.connected(); }));
    auto sources_at = [&] {
        std::vector<size_t> at;
        auto frames = r.fake.frames();
        for (size_t i = 0; i < frames.size(); ++i)
            if (frames[i].value("method", "") == "getSources") at.push_back(i);
        return at.size();
    };
    // The first wait starts somewhere inside a refresh period, so its length says little. It
    // serves to line up the second one, which runs from one request to the next and is the one
    // checked.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return sources_at() >= 2; }, 4s));
    auto first = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(wait_until([&] { return sources_at() >= 3; }, 4s));
    auto second = std::chrono::steady_clock::now() - t0 - first;
    // The refresh comes every 2 to 2.25 seconds.
    EXPECT_GE(second, 1900ms);
    EXPECT_LE(second, 2600ms);
}

TEST(StreamlabsClient, TokenMissingOrRefused) {
    {
        StreamlabsRig r;
        r.start("");
        ASSERT_TRUE(wait_until([&] {
            return !r.log.matching("Streamlabs needs its API token. Paste it in Morvik Deck, under Streamlabs.").empty();
        }));
        // With an empty token the client doesn't even send auth.
        EXPECT_TRUE(r.fake.frames().empty());
        EXPECT_EQ(r.h->status.get(), "Streamlabs needs its API token. Paste it in Morvik Deck, under Streamlabs.");
    }
    // A plain "no" and an error reply to auth must both end in the same status, and neither may
    // put the token in the log.
    for (auto mode : {FakeStreamlabs::Auth::Reject, FakeStreamlabs::Auth::Error}) {
        StreamlabsRig r;
        r.fake.set_auth(mode);
        r.start("wrong");
        ASSERT_TRUE(wait_until([&] {
            return r.h->status.get() ==
                   "Streamlabs refused the token. Copy it again from Settings, Remote Control in Streamlabs.";
        }));
        // The status is told a moment before the connection is marked gone.
        EXPECT_TRUE(wait_until([&] { return !r.connected(); }, 2s));
        for (const auto& line : r.log.lines()) EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    }
}

TEST(StreamlabsClient, BackoffWaitsTwoFourEightTenTen) {
    LogCapture log;
    test::IoThreads io;
    auto h = streamlabs_new(state_handle_new());
    // Nothing listens on this port, so an attempt fails quickly and the time between two log lines
    // is nearly all back-off.
    h->settings.put_for_tests(streamlabs::Settings{"ws://127.0.0.1:" + std::to_string(test::closed_local_port()), "tok"});
    std::vector<std::chrono::steady_clock::time_point> at;
    std::mutex mu;
    boost::asio::co_spawn(io.io(), streamlabs_client(h), boost::asio::detached);
    ASSERT_TRUE(wait_until(
        [&] {
            size_t n = 0;
            // One line per failed attempt, besides the status line logged once.
            for (const auto& l : log.lines())
                n += l.starts_with("[streamlabs] ") && l.find("Streamlabs is not answering") == std::string::npos;
            std::lock_guard lk(mu);
            while (at.size() < n) at.push_back(std::chrono::steady_clock::now());
            // Six failures give the five gaps. They add up to 2 + 4 + 8 + 10 + 10 = 34 seconds,
            // which fits in the 45 allowed.
            return n >= 6;
        },
        45s));
    EXPECT_EQ(log.matching("Streamlabs is not answering. Open it, and turn on Remote Control in its settings.").size(), 1u);
    const int want[] = {2, 4, 8, 10, 10};
    for (int i = 0; i < 5; ++i) {
        auto gap = std::chrono::duration<double>(at[i + 1] - at[i]).count();
        // A time is taken when the poll sees the line, not when it was written, so the tolerance
        // covers the polling step and the attempt itself.
        EXPECT_NEAR(gap, want[i], 0.4) << i;
    }
}

TEST(StreamlabsClient, ANewSetupReconnectsAtOnce) {
    StreamlabsRig r;
    r.start();
    ASSERT_TRUE(wait_until([&] { return r.connected(); }));
    r.h->settings.put_for_tests(streamlabs::Settings{r.fake.url("/api/websocket"), "tok2"});
    // A save moves the revision; the client drops the connection and starts over.
    ASSERT_TRUE(streamlabs_app_set(*r.h, std::nullopt, "tok3", false));
    // The old connection may still read as connected just after the save, so the count of
    // connections has to reach 2 as well.
    ASSERT_TRUE(wait_until([&] { return r.fake.connections() == 2 && r.connected(); }, 2s));
    ASSERT_TRUE(r.fake.wait_frame([](const Json& f) { return f["params"]["args"] == Json::array({"tok3"}); }));
}

}  // namespace
}  // namespace morvik
