// OBS Studio through the real host and a fake OBS: nothing said on an empty
// data folder, the sealed settings file,
// the authenticated Identify and the load, the state and a verb from the
// command line, a stale scene, the refused password, a pressed button
// waiting for OBS's confirmation, a huge scene name shown cut, and the
// reconnect pace when OBS is absent.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/host_e2e.hpp"
#include "support/peers/fake_obs.hpp"
#include "support/surface_client.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* kObsDeck = R"({"schema":2,"name":"D","pages":[
 {"page_id":"main","name":"Main","kind":"custom","tiles":[
  {"id":"rec","cells":{"up":[0,0,1,1]},"kind":"button","triggers":{"down":[{"action":"obs.record","settings":{"do":"start"}}]}}]}]})";

std::vector<std::string> lines_with(const std::string& err, const std::string& part) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        std::string line = err.substr(start, end - start);
        if (line.find(part) != std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}

class ObsE2e : public HostE2eTest {
protected:
    void write_settings(const std::string& json) { write_data_file("obs.json", json); }
};

TEST_F(ObsE2e, AnEmptyDataFolderGivesNoLineFromTheStartUpPhase) {
    start();
    std::this_thread::sleep_for(1500ms);  // the OBS client has made its first passes
    for (const std::string& line : lines_with(host->err(), "["))
        EXPECT_TRUE(line.starts_with("[host] ") || line.starts_with("[engine] ")) << line;
    EXPECT_FALSE(fs::exists(tmp.path() / "data" / "obs.json"));
}

TEST_F(ObsE2e, SealsLoadsShowsRunsRefusesStaleAndReportsARefusedPassword) {
    FakeObs obs("hunter2");
    obs.respond("GetSceneList", {{"scenes", {{{"sceneName", "Intro"}}, {{"sceneName", "Main"}}}},
                                 {"currentProgramSceneName", "Main"}});
    write_settings(Json{{"url", obs.url()}, {"password", "hunter2"}}.dump());
    start();
    ASSERT_TRUE(host->wait_for_err("[obs] Connected to OBS.")) << host->err();
    EXPECT_EQ(lines_with(host->err(), "[vault]"), std::vector<std::string>{"[vault] obs.json is encrypted now"});
    std::ifstream sealed(tmp.path() / "data" / "obs.json", std::ios::binary);
    std::string head(4, '\0');
    sealed.read(head.data(), 4);
    EXPECT_EQ(head, "MKV1");

    ASSERT_EQ(obs.identifies().size(), 1u);
    Json identify = obs.identifies()[0];
    EXPECT_EQ(identify["eventSubscriptions"], 1407);
    EXPECT_EQ(identify["authentication"].get<std::string>().size(), 44u);
    ASSERT_TRUE(obs.wait([](const FakeObs& o) { return o.requests().size() >= 10; }));
    std::vector<std::string> first;
    for (size_t i = 0; i < 10; ++i) first.push_back(obs.requests()[i]["requestType"]);
    EXPECT_EQ(first, (std::vector<std::string>{"GetSceneList", "GetInputList", "GetStreamStatus", "GetRecordStatus",
                                               "GetReplayBufferStatus", "GetVirtualCamStatus", "GetStudioModeEnabled",
                                               "GetSceneTransitionList", "GetSceneCollectionList", "GetProfileList"}));

    // The state from the command line shows the scenes.
    ProcessResult state;
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
        state = cli({"state", "obs."});
        if (state.out.find("obs.scene.intro.name") != std::string::npos) break;
    }
    EXPECT_NE(state.out.find("obs.scene.intro.name"), std::string::npos) << state.out << state.err;
    EXPECT_NE(state.out.find("Main"), std::string::npos);

    // A verb from the command line arrives as OBS's request.
    size_t before = obs.requests().size();
    ProcessResult act = cli({"act", "obs.scene", "scene=Intro"});
    EXPECT_EQ(act.status, 0) << act.out << act.err;
    auto sent = obs.request_of("SetCurrentProgramScene", before);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["requestData"], (Json{{"sceneName", "Intro"}}));

    // Intro goes away in OBS: the scene list is asked for again and its name is null.
    obs.respond("GetSceneList", {{"scenes", {{{"sceneName", "Main"}}}}, {"currentProgramSceneName", "Main"}});
    obs.event("SceneRemoved", {{"sceneName", "Intro"}});
    ProcessResult stale;
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
        stale = cli({"act", "obs.scene", "scene=Intro"});
        if ((stale.out + stale.err).find("isn't in OBS now") != std::string::npos) break;
    }
    EXPECT_NE((stale.out + stale.err).find("Intro isn't in OBS now. Pick another in Morvik Deck on your PC."),
              std::string::npos)
        << stale.out << stale.err;

    // OBS closes with 4009: the refused-password line.
    obs.close_all(4009);
    EXPECT_TRUE(host->wait_for_err(
        "[obs] OBS refused the password. Check it in OBS's WebSocket Server Settings."))
        << host->err();
}

TEST_F(ObsE2e, APressedStartWaitsForOBSAndTellsWhyNot) {
    FakeObs obs;
    write_settings(Json{{"url", obs.url()}}.dump());
    start(kObsDeck);
    ASSERT_TRUE(host->wait_for_err("[obs] Connected to OBS.")) << host->err();
    SurfaceClient c(port);
    c.drop_types({"patch", "meters", "keyframe", "layout", "snapshot", "pages", "deck", "avail"});
    ASSERT_TRUE(c.next());  // hello
    c.send(R"({"t":"register","caps":{"pages":1}})");
    c.send(R"({"t":"view","page_id":"main"})");
    std::this_thread::sleep_for(300ms);
    auto pressed = Clock::now();
    c.send(R"({"t":"down","c":"rec","ts":1})");
    std::optional<ReceivedFrame> got;
    for (;;) {
        got = c.next(8s);
        if (!got || got->text.find("\"result\"") != std::string::npos) break;
    }
    ASSERT_TRUE(got);
    auto took = got->at - pressed;
    EXPECT_GE(took, 5000ms);
    EXPECT_LT(took, 6500ms);
    Json result = Json::parse(got->text);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["text"], "OBS didn't start recording. Check OBS's recording settings (Settings, Output).");
    EXPECT_TRUE(obs.request_of("StartRecord"));
}

// A hostile OBS through the real host: events naming inputs OBS never
// listed, scene lists nobody asked for, program scenes OBS never listed, and
// list events while OBS reads nothing. After each flood the host's memory is
// back within 25 MB of where it started, it keeps no key for what OBS never
// listed, and presses are answered meanwhile. (The
// full-size floods are peer_caps_load's.)
TEST_F(ObsE2e, FloodsLeaveTheHostSmallAndPressesQuick) {
    FakeObs obs;
    obs.respond("GetSceneList", {{"scenes", {{{"sceneName", "S0"}}, {{"sceneName", "S1"}}}},
                                 {"currentProgramSceneName", "S0"}});
    obs.respond("GetInputList", {{"inputs", {{{"inputName", "Mic"}}}}});
    write_settings(Json{{"url", obs.url()}}.dump());
    start(deck_of(Json::array({button("p", 0, "P",
                                      {{"action", "morvik.mixer.set_mute"}, {"settings", {{"ch", 0}, {"on", true}}}})})));
    ASSERT_TRUE(host->wait_for_err("[obs] Connected to OBS.")) << host->err();
    ASSERT_TRUE(state_has("obs.", "obs.input.mic.name = \"Mic\""));

    SurfaceClient c(port);
    c.drop_types({"patch", "meters", "keyframe", "layout", "snapshot", "pages", "deck", "avail", "registered"});
    ASSERT_TRUE(c.next());  // hello
    c.send(R"({"t":"register","caps":{"pages":1}})");
    c.send(R"({"t":"view","page_id":"main"})");
    std::this_thread::sleep_for(500ms);
    int ts = 0;
    std::vector<long> press_ms;
    auto press = [&] {
        const auto sent = Clock::now();
        c.send(R"({"t":"down","c":"p","ts":)" + std::to_string(++ts) + "}");
        for (auto f = c.next(5s); f; f = c.next(5s))
            if (f->text.find("\"result\"") != std::string::npos) {
                press_ms.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(f->at - sent).count()));
                break;
            }
        c.send(R"({"t":"up","c":"p"})");
    };
    // Presses every 50 ms while `send` runs on a thread of its own.
    auto during = [&](const std::function<void()>& send) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            send();
            done = true;
        });
        while (!done) {
            press();
            std::this_thread::sleep_for(50ms);
        }
        t.join();
        press();
    };
    const long start_kb = rss_kb(host->pid());
    auto settled_kb = [&] {
        std::this_thread::sleep_for(1500ms);
        return rss_kb(host->pid());
    };

    during([&] {
        for (int i = 0; i < 30000; ++i) obs.event("InputMuteStateChanged", {{"inputName", "New " + std::to_string(i)}, {"inputMuted", true}});
    });
    EXPECT_LT(settled_kb() - start_kb, 25 * 1024);
    EXPECT_EQ(cli({"state", "obs.input."}).out.find("obs.input.new_"), std::string::npos);
    during([&] {
        for (int k = 0; k < 10; ++k) {
            Json many = Json::array();
            for (int i = 0; i < 20000; ++i) many.push_back({{"sceneName", fmt::format("Scene {} {}", k, i)}});
            obs.send({{"op", 7},
                      {"d", {{"requestType", "GetSceneList"}, {"requestId", "init:GetSceneList:" + std::to_string(100 + k)},
                             {"requestStatus", {{"result", true}, {"code", 100}}}, {"responseData", {{"scenes", many}}}}}});
        }
    });
    EXPECT_LT(settled_kb() - start_kb, 25 * 1024);
    EXPECT_EQ(cli({"state", "obs.scene."}).out.find("obs.scene.scene_"), std::string::npos);
    during([&] {
        for (int i = 0; i < 5000; ++i) obs.event("CurrentProgramSceneChanged", {{"sceneName", "Brand new " + std::to_string(i)}});
        obs.event("CurrentProgramSceneChanged", {{"sceneName", "S1"}});
    });
    ASSERT_TRUE(state_has("obs.", "obs.scene = \"S1\""));
    EXPECT_EQ(cli({"state", "obs.scene."}).out.find("obs.scene.brand_new"), std::string::npos);
    EXPECT_TRUE(state_has("obs.", "obs.scene.s1.live = true"));
    obs.stop_reading(true);
    during([&] {
        for (int i = 0; i < 30000; ++i) obs.event("CurrentSceneCollectionChanged", Json::object());
    });
    obs.stop_reading(false);
    EXPECT_LT(settled_kb() - start_kb, 25 * 1024);

    ProcessResult state = cli({"state", "obs."});
    EXPECT_EQ(state.out.find("obs.input.new_"), std::string::npos);
    EXPECT_EQ(state.out.find("obs.scene.scene_"), std::string::npos);
    EXPECT_NE(state.out.find("obs.scene.s1.name"), std::string::npos) << state.out;
    ASSERT_FALSE(press_ms.empty());
    std::sort(press_ms.begin(), press_ms.end());
    EXPECT_LT(press_ms[press_ms.size() / 2], 50) << "presses: " << press_ms.size() << ", slowest " << press_ms.back();
    EXPECT_LT(press_ms.back(), 1000);
}

// OBS switching to a scene named with 4 MiB of text: a tile showing the
// program scene shows its first 64 characters, and a surface receives far less
// than the whole name for the switch. Back on a short scene,
// the tile shows it whole.
TEST_F(ObsE2e, AHugeSceneNameReachesSurfacesCut) {
    const std::string huge = "Huge " + std::string(4 << 20, 'h');
    const std::string cut = huge.substr(0, 64);
    FakeObs obs;
    obs.respond("GetSceneList", {{"scenes", {{{"sceneName", "Scene 0"}}, {{"sceneName", huge}}}},
                                 {"currentProgramSceneName", "Scene 0"}});
    write_settings(Json{{"url", obs.url()}}.dump());
    Json tile = button("scene", 0, "");
    tile.erase("label");
    tile["style"] = {{"label", "Scene: {obs.scene}"}};
    start(deck_of(Json::array({tile})));
    ASSERT_TRUE(host->wait_for_err("[obs] Connected to OBS.")) << host->err();
    ASSERT_TRUE(state_has("obs.", "obs.scene = \"Scene 0\"")) << host->err();

    SurfaceClient c(port);
    ASSERT_TRUE(c.next());  // hello
    c.send(R"({"t":"register","caps":{"pages":1}})");
    c.send(R"({"t":"view","page_id":"main"})");
    // The page and its labels as they are before the switch.
    auto frame_with = [&](const std::string& part) {
        for (auto until = Clock::now() + 10s; Clock::now() < until;)
            if (auto f = c.next(1s); f && f->text.find(part) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(frame_with("Scene: Scene 0"));
    const std::size_t before = c.received_bytes();
    obs.event("CurrentProgramSceneChanged", {{"sceneName", huge}});
    ASSERT_TRUE(frame_with("Scene: " + cut));
    EXPECT_LT(c.received_bytes() - before, 256u * 1024);
    ASSERT_TRUE(state_has("obs.", "obs.scene = \"" + cut + "\""));
    obs.event("CurrentProgramSceneChanged", {{"sceneName", "Scene 0"}});
    EXPECT_TRUE(frame_with("Scene: Scene 0"));
}

TEST_F(ObsE2e, AbsentOBSIsTriedAgainAfter2_4_8_10_10Seconds) {
    const uint16_t nobody = closed_local_port();
    write_settings(Json{{"url", "ws://127.0.0.1:" + std::to_string(nobody)}}.dump());
    start();
    // One line per attempt, with the system's reason.
    const std::string attempt = "[obs] Connection refused";
    std::vector<Clock::time_point> at;
    for (auto until = Clock::now() + 45s; Clock::now() < until && at.size() < 6; std::this_thread::sleep_for(20ms)) {
        size_t n = lines_with(host->err(), attempt).size();
        while (at.size() < n) at.push_back(Clock::now());
    }
    ASSERT_EQ(at.size(), 6u) << host->err();
    const long expected[] = {2000, 4000, 8000, 10000, 10000};
    for (size_t i = 1; i < at.size(); ++i) {
        long gap = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count());
        EXPECT_GE(gap, expected[i - 1] - 150) << i;
        EXPECT_LE(gap, expected[i - 1] + 600) << i;
    }
    auto status = lines_with(host->err(), "[obs] OBS isn't answering at 127.0.0.1:" + std::to_string(nobody) + ".");
    EXPECT_EQ(status.size(), 1u) << host->err();
}

}  // namespace
