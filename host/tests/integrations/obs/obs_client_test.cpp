// The OBS client against a fake OBS: Hello and Identify with and without a
// password, the load after Identified, the statuses and their log lines, the
// requests and their failures, the reset when the link goes, the Bench's
// view and save of the setup, and the reconnect on a settings change.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/fsutil.hpp"
#include "integrations/obs/requests.hpp"
#include "integrations/obs/settings.hpp"
#include "obs_rig.hpp"
#include "support/log_capture.hpp"
#include "support/peers/fake_obs.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kTen = {"GetSceneList",          "GetInputList",          "GetStreamStatus",
                                       "GetRecordStatus",       "GetReplayBufferStatus", "GetVirtualCamStatus",
                                       "GetStudioModeEnabled",  "GetSceneTransitionList", "GetSceneCollectionList",
                                       "GetProfileList"};

std::vector<std::string> types_of(const std::vector<Json>& requests, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n && i < requests.size(); ++i) out.push_back(requests[i]["requestType"]);
    return out;
}

TEST(ObsClient, IdentifiesWithoutAuthenticationThenLoadsTenRequestsInOrder) {
    LogCapture log;
    FakeObs obs;
    obs.respond("GetSceneList", {{"scenes", {{{"sceneName", "Intro"}}}}, {"currentProgramSceneName", "Intro"}});
    ObsRig rig;
    rig.start_url(obs.url(), "unused");  // OBS asks for no password: Identify carries none
    ASSERT_TRUE(obs.wait([](const FakeObs& o) { return o.requests().size() >= 10; }));
    ASSERT_EQ(obs.identifies().size(), 1u);
    EXPECT_EQ(obs.identifies()[0], (Json{{"rpcVersion", 1}, {"eventSubscriptions", 1407}}));
    auto requests = obs.requests();
    EXPECT_EQ(types_of(requests, 10), kTen);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(requests[i]["requestData"], Json::object());
        EXPECT_TRUE(requests[i]["requestId"].get<std::string>().starts_with("init:" + kTen[i] + ":"));
    }
    ASSERT_TRUE(eventually([&] { return rig.key("obs.scene.intro.name") == "Intro"; }));
    EXPECT_EQ(rig.key("obs.connected"), true);
    EXPECT_EQ(rig.h->status.get(), "Connected to OBS.");
    EXPECT_EQ(log.matching("[obs] "), (std::vector<std::string>{"[obs] Connected to OBS."}));
    Json info = obs_app_info(*rig.h);
    EXPECT_EQ(info, (Json{{"t", "obs"}, {"set_up", true}, {"url", obs.url()}, {"has_password", true},
                          {"connected", true}, {"status", "Connected to OBS."}}));
}

// What OBS's plugins and scripts may write, each alone in otherwise
// ordinary frames: a scene name cut inside an emoji (a lone surrogate
// escape, read as U+FFFD), such an escape in a member nobody reads, and
// whole numbers written with a fraction or an exponent where the client
// reads an integer. None of them may cost a frame: OBS identifies, loads
// its lists and shows the scene.
TEST(ObsClient, CutEmojiAndWholeNumbersWrittenAsFractionsCostNoFrame) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::function<std::string(std::string)> rewrite;
        std::string scene;  // the name OBS then shows
    };
    auto replace = [](std::string from, std::string to) {
        return [from, to](std::string text) {
            for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
                text.replace(at, from.size(), to);
            return text;
        };
    };
    const Case cases[] = {
        {"a scene name cut inside an emoji", replace("PARTY", R"(\ud83c)"), "Intro " + R},
        {"a lone low half in the version nobody reads", replace("5.1.0", R"(5.1.0 \udf89)"), "Intro PARTY"},
        {"op codes written 0.0, 2.0 and 7.0", [](std::string t) {
             if (t.ends_with("}") && t.size() > 3 && t.substr(t.size() - 7, 5) == R"("op":)") t.insert(t.size() - 1, ".0");
             return t;
         }, "Intro PARTY"},
        {"op codes written 0e0, 2e0 and 7e0", [](std::string t) {
             if (t.ends_with("}") && t.size() > 3 && t.substr(t.size() - 7, 5) == R"("op":)") t.insert(t.size() - 1, "e0");
             return t;
         }, "Intro PARTY"},
        {"a reply's status code as 100.0", replace(R"("code":100)", R"("code":100.0)"), "Intro PARTY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeObs obs;
        obs.rewrite(c.rewrite);
        obs.respond("GetSceneList", {{"scenes", {{{"sceneName", "Intro PARTY"}}}}, {"currentProgramSceneName", "Intro PARTY"}});
        ObsRig rig;
        rig.start_url(obs.url());
        ASSERT_TRUE(eventually([&] { return rig.key("obs.connected") == true; })) << rig.h->status.get();
        ASSERT_TRUE(eventually([&] { return rig.key("obs.scene") == c.scene; })) << rig.key("obs.scene");
        EXPECT_EQ(obs.connections(), 1u);
    }
}

TEST(ObsClient, PasswordRightWrongAndMissing) {
    {
        FakeObs obs("hunter2");
        ObsRig rig;
        rig.start_url(obs.url(), "hunter2");
        ASSERT_TRUE(obs.wait([](const FakeObs& o) { return o.identified() == 1; }));
        EXPECT_EQ(obs.identifies()[0]["authentication"].get<std::string>().size(), 44u);
    }
    {
        LogCapture log;
        FakeObs obs("hunter2");
        ObsRig rig;
        rig.start_url(obs.url(), "wrong");
        ASSERT_TRUE(eventually([&] {
            return rig.h->status.get() == "OBS refused the password. Check it in OBS's WebSocket Server Settings.";
        }));
        EXPECT_EQ(obs.identified(), 0u);
        EXPECT_EQ(rig.key("obs.connected"), false);
        EXPECT_EQ(log.matching("[obs] OBS refused the password.").size(), 1u);
        // The next attempt waits the doubled back-off: 2 s.
        auto first = std::chrono::steady_clock::now();
        ASSERT_TRUE(obs.wait([](const FakeObs& o) { return o.connections() == 2; }, 4s));
        EXPECT_GE(std::chrono::steady_clock::now() - first, 1800ms);
    }
    {
        FakeObs obs("hunter2");
        ObsRig rig;
        rig.start_url(obs.url());
        ASSERT_TRUE(eventually(
            [&] { return rig.h->status.get() == "OBS asks for a password. Type it in Morvik Deck, under OBS."; }));
        EXPECT_TRUE(obs.identifies().empty());
    }
}

// A file the reader refuses is kept aside, and the status (what the Bench
// shows) says which member is wrong, or where the text stops being JSON.
TEST(ObsClient, NotSetUpAndFilesTheReaderRefuses) {
    struct Case {
        std::optional<std::string> file;  // none: no file
        std::string problem;
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {"{}", R"(can't be used: "url" must be text)"},
        {R"({"url":5})", R"(can't be used: "url" must be text)"},
        {R"({"url": "ws://127.0.0.1:4455", "password": 1234})", R"(can't be used: "password" must be text)"},
        {R"({"url":"ws://x","password":null})", R"(can't be used: "password" must be text)"},
        {"[]", "can't be used: the address (the list's first value) must be text"},
        {R"(["ws://x", 5])", "can't be used: the password (the list's second value) must be text"},
        {"42", "can't be used: it must be a JSON object ({ ... })"},
        {"not json", "is not valid JSON at line 1, column 2"},
        {"{\n  // mine\n  \"url\": \"ws://x\"\n}", "is not valid JSON at line 2, column 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.value_or("(none)"));
        LogCapture log;
        ObsRig rig;
        if (!c.file)
            obs_start(rig.h, rig.file(), rig.io.get_executor());
        else
            rig.start(*c.file);
        ASSERT_TRUE(eventually([&] { return rig.key("obs.connected") == false; }));
        std::string status = "OBS is not set up.";
        if (c.problem.empty()) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            std::vector<std::filesystem::path> aside;
            for (auto& e : std::filesystem::directory_iterator(rig.file().parent_path()))
                if (e.path().filename().string().starts_with("obs.json.unreadable-")) aside.push_back(e.path());
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(read_file(aside[0]).value(), *c.file);
            EXPECT_EQ(log.matching("[vault] " + rig.file().string() + " " + c.problem).size(), 1u);
            status += " Its settings file " + c.problem + "; it is kept as " + aside[0].filename().string() + ".";
        }
        ASSERT_TRUE(eventually([&] { return rig.h->status.get() == status; })) << rig.h->status.get();
        EXPECT_EQ(obs_app_info(*rig.h), (Json{{"t", "obs"}, {"set_up", false}, {"url", "ws://127.0.0.1:4455"},
                                              {"has_password", false}, {"connected", false},
                                              {"status", status}}));
        // A second start does nothing: the path stays the first.
        obs_start(rig.h, rig.dir.path() / "other.json", rig.io.get_executor());
        EXPECT_EQ(rig.h->settings.path(), rig.file());
    }
}

asio::awaitable<void> one_request(ObsHandlePtr h, std::expected<Json, ObsRequestError>* slot) {
    auto op = obs_request(h, "GetSceneItemId", Json::object());
    *slot = co_await std::move(op);
}

asio::awaitable<std::vector<std::string>> three_requests(ObsHandlePtr h) {
    std::vector<std::string> out;
    std::vector<std::expected<Json, ObsRequestError>> got(3);
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> done{0};
    for (auto& slot : got)
        asio::co_spawn(ex, one_request(h, &slot), [&done](std::exception_ptr) { ++done; });
    while (done < 3) {
        auto sleep_op = async_sleep(10ms);
        co_await std::move(sleep_op);
    }
    for (auto& g : got) out.push_back(g ? "ok" : g.error().message);
    co_return out;
}

TEST(ObsClient, ConnectionEndFailsEveryWaitingRequestAtOnce) {
    FakeObs obs;
    obs.never("GetSceneItemId");
    obs.on_request([](FakeObs& o, const std::string& type, const Json&) {
        if (type == "GetSceneItemId" && o.requests().size() >= 13) o.close_all(1000);
    });
    ObsRig rig;
    rig.start_url(obs.url());
    ASSERT_TRUE(eventually([&] { return obs_is_connected(*rig.h); }));
    auto start = std::chrono::steady_clock::now();
    auto results = rig.run(three_requests(rig.h));
    EXPECT_EQ(results, (std::vector<std::string>(3, "OBS went away")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // not at their 3 s limit
    EXPECT_TRUE(eventually([&] { return rig.h->status.get() == "OBS closed the connection."; }));
    EXPECT_EQ(rig.key("obs.connected"), false);
}

TEST(ObsClient, RequestsRefusalsTimeoutsAndTheSenderBeforeIdentified) {
    FakeObs obs;
    obs.withhold_identified(true);
    ObsRig rig;
    rig.start_url(obs.url());
    ASSERT_TRUE(obs.wait([](const FakeObs& o) { return o.identifies().size() == 1; }));
    auto early = rig.run(obs_request(rig.h, "GetVersion", Json::object()));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "OBS is not connected");
    EXPECT_TRUE(obs.requests().empty());

    // A new address reconnects at once; this time OBS identifies.
    FakeObs second;
    second.refuse("StopRecord", 501, "Output not running");
    second.refuse("SetInputMute", 207, "input missing");
    second.refuse("StartReplayBuffer", 504, "");
    second.never("SetCurrentProgramScene");
    ASSERT_TRUE(obs_app_set(*rig.h, second.url(), std::nullopt, false));
    ASSERT_TRUE(eventually([&] { return obs_is_connected(*rig.h); }, 2s));

    auto none = rig.run(obs_request(rig.h, "GetVersion", Json::object()));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->is_null());
    auto stop = rig.run(obs_request(rig.h, "StopRecord", Json::object()));
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().message, "OBS refused StopRecord: Output not running");
    EXPECT_EQ(stop.error().user_text, "OBS isn't recording.");
    auto mute = rig.run(obs_request(rig.h, "SetInputMute", Json::object()));
    EXPECT_FALSE(mute.error().user_text);
    auto replay = rig.run(obs_request(rig.h, "StartReplayBuffer", Json::object()));
    EXPECT_EQ(replay.error().message, "OBS refused StartReplayBuffer: no reason given");
    EXPECT_EQ(replay.error().user_text, "Turn on the replay buffer in OBS (Settings, Output, Replay Buffer).");

    auto t0 = std::chrono::steady_clock::now();
    auto silent = rig.run(obs_request(rig.h, "SetCurrentProgramScene", Json{{"sceneName", "A"}}));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
    EXPECT_EQ(silent.error().message, "OBS did not answer SetCurrentProgramScene");
    EXPECT_EQ(rig.h->pending.size(), 0u);

    // "deck:" ids count on from the same counter.
    auto reqs = second.requests();
    std::vector<uint64_t> deck;
    for (const Json& d : reqs) {
        std::string id = d["requestId"];
        if (id.starts_with("deck:")) deck.push_back(std::stoull(id.substr(5)));
    }
    ASSERT_EQ(deck.size(), 5u);
    for (size_t i = 1; i < deck.size(); ++i) EXPECT_GT(deck[i], deck[i - 1]);

    // A clear ends the connection within a read step: not set up, link keys false.
    ASSERT_TRUE(obs_app_set(*rig.h, std::nullopt, std::nullopt, true));
    EXPECT_TRUE(eventually([&] { return rig.h->status.get() == "OBS is not set up."; }, 700ms));
    EXPECT_EQ(rig.key("obs.connected"), false);
    EXPECT_FALSE(obs_is_connected(*rig.h));
}

TEST(ObsClient, LateReplyReachesNoWaiterAndIsAppliedAsALoadReply) {
    FakeObs obs;
    obs.slow("GetRecordStatus", 3500ms);
    obs.respond("GetRecordStatus", {{"outputActive", true}, {"outputPaused", true}});
    ObsRig rig;
    rig.start_url(obs.url());
    ASSERT_TRUE(eventually([&] { return obs_is_connected(*rig.h); }));
    auto late = rig.run(obs_request(rig.h, "GetRecordStatus", Json::object()));
    EXPECT_EQ(late.error().message, "OBS did not answer GetRecordStatus");
    EXPECT_TRUE(eventually([&] { return rig.key("obs.record_paused") == true; }, 2s));
}

// OBS keeps Nagle on (as the fake does): its event written while its last
// reply is unacknowledged waits for our acknowledgement. The host
// acknowledges each read at once, so an event that follows a reply within the
// kernel's delayed-acknowledgement window (about 40 ms) is read at once; with
// the acknowledgement left to the timer every such event came about 20 ms late.
TEST(ObsClient, AnEventRightAfterAReplyIsReadWithoutWaitingOnOurAcknowledgement) {
    FakeObs obs;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::chrono::steady_clock::time_point> asked;
    obs.on_request([&](FakeObs&, const std::string& type, const Json&) {
        if (type != "GetProfileList") return;
        std::lock_guard lk(mu);
        asked = std::chrono::steady_clock::now();
        cv.notify_all();
    });
    ObsRig rig;
    rig.start_url(obs.url());
    ASSERT_TRUE(obs.wait([](const FakeObs& o) { return o.requests().size() >= 10; }));
    std::vector<double> waits_ms;
    for (int i = 0; i < 11; ++i) {
        // Each probe's request is answered, and the next event follows that
        // reply well inside the delayed-acknowledgement window.
        std::this_thread::sleep_for(25ms);
        {
            std::lock_guard lk(mu);
            asked.reset();
        }
        const auto sent = std::chrono::steady_clock::now();
        obs.event("CurrentProfileChanged", {{"profileName", "Main"}});
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return asked.has_value(); }));
        waits_ms.push_back(std::chrono::duration<double, std::milli>(*asked - sent).count());
    }
    std::sort(waits_ms.begin(), waits_ms.end());
    // The median stands a busy machine's odd late wake-up.
    EXPECT_LT(waits_ms[waits_ms.size() / 2], 8.0) << "slowest " << waits_ms.back() << " ms";
}

TEST(ObsSettings, BenchSaveAndClear) {
    // No client here: the saved addresses are never dialled.
    ObsRig rig;
    std::ofstream(rig.file()) << R"({"url":"ws://127.0.0.1:4455","password":"old"})";
    ASSERT_TRUE(rig.h->settings.start_once(rig.file(), obs_settings_parse));
    const std::string kAddr =
        "OBS's address is the Server IP OBS shows, like 192.168.1.20. On this PC, leave it as it is.";
    struct Case {
        std::optional<std::string> url, password;
        std::optional<std::string> error;
        std::string stored_url, stored_password;
    };
    const Case cases[] = {
        {"  192.168.1.20  ", std::nullopt, std::nullopt, "ws://192.168.1.20:4455", "old"},
        {"wss://192.168.1.20", "", std::nullopt, "wss://192.168.1.20", "old"},
        {"http://x", std::nullopt, kAddr, "wss://192.168.1.20", "old"},
        {"ws://a b", std::nullopt, kAddr, "wss://192.168.1.20", "old"},
        {"ws://" + std::string(260, 'a'), std::nullopt, kAddr, "wss://192.168.1.20", "old"},
        {std::nullopt, std::string(256, 'p'), std::nullopt, "wss://192.168.1.20", std::string(256, 'p')},
        {std::nullopt, std::string(257, 'p'), "a password is at most 256 characters", "wss://192.168.1.20",
         std::string(256, 'p')},
        {"", " spaced ", std::nullopt, "wss://192.168.1.20", " spaced "},
    };
    uint64_t revision = rig.h->settings.revision();
    for (const Case& c : cases) {
        Status r = obs_app_set(*rig.h, c.url, c.password, false);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), *c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            ++revision;
        }
        EXPECT_EQ(rig.h->settings.revision(), revision);
        auto s = rig.h->settings.copy();
        EXPECT_EQ(s->url, c.stored_url);
        EXPECT_EQ(s->password, c.stored_password);
    }
    // The file holds what is in force, "url" then "password".
    auto on_disk = settings_file_json(rig.file());
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(obs_settings_bytes(*rig.h->settings.copy()),
              "{\n  \"url\": \"wss://192.168.1.20\",\n  \"password\": \" spaced \"\n}");
    EXPECT_EQ(*on_disk, (Json{{"url", "wss://192.168.1.20"}, {"password", " spaced "}}));
    EXPECT_FALSE(obs_app_info(*rig.h).dump().contains("spaced"));

    ASSERT_TRUE(obs_app_set(*rig.h, std::nullopt, std::nullopt, true));
    EXPECT_FALSE(std::filesystem::exists(rig.file()));
    EXPECT_FALSE(rig.h->settings.present());
}

TEST(ObsSettings, AFailedWriteOrDeletionFollowsTheFrame) {
    ObsRig rig;
    // "obs.json" is a folder with something in it: it can be neither replaced nor deleted.
    std::filesystem::create_directories(rig.file() / "inside");
    obs_start(rig.h, rig.file(), rig.io.get_executor());
    Status saved = obs_app_set(*rig.h, "ws://10.0.0.2", "secret", false);
    ASSERT_FALSE(saved);
    EXPECT_FALSE(rig.h->settings.present());
    EXPECT_EQ(rig.h->settings.revision(), 0u);
    EXPECT_FALSE(saved.error().message().contains("secret"));

    rig.h->settings.put_for_tests(obs::Settings{"ws://10.0.0.2", "secret"});
    Status cleared = obs_app_set(*rig.h, std::nullopt, std::nullopt, true);
    ASSERT_FALSE(cleared);
    EXPECT_FALSE(rig.h->settings.present());  // cleared in memory all the same
    EXPECT_EQ(rig.h->settings.revision(), 1u);
}

}  // namespace
