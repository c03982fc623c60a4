// Tiles bound to an outside item's keys, through the real host with a fake
// OBS and a fake Firebot: a scene "Intro" and a variable "Score" keep their
// keys when "intro" and "score" appear beside them, after a restart with
// both, and after they go again; the newcomers' own (tagged) keys stay
// theirs once the first ones go.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "deck/deck_names.hpp"
#include "support/host_e2e.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/fake_obs.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class ItemKeysE2e : public HostE2eTest {
protected:
    // The tiles a user made from the library: "Intro" and "Score" while each
    // was alone, "intro" and "score" while both were there (their tagged keys).
    std::string deck() const {
        Json tiles = Json::array();
        tiles.push_back(button("intro", 0, "{obs.scene.intro.name}"));
        tiles.push_back(button("intro_live", 1, "{obs.scene.intro.live}"));
        tiles.push_back(button("score", 2, "{firebot.var.score.value}"));
        tiles.push_back(button("intro_new", 3, "{obs.scene." + intro_tagged + ".name}"));
        tiles.push_back(button("score_new", 4, "{firebot.var." + score_tagged + ".value}"));
        return deck_of(tiles);
    }
    void scenes(std::vector<std::string> names, const std::string& live) {
        Json list = Json::array();
        for (const std::string& n : names) list.push_back({{"sceneName", n}});
        obs.respond("GetSceneList", {{"scenes", list}, {"currentProgramSceneName", live}});
    }
    void variables(Json vars) { fb.on("GET /api/v1/custom-variables", 200, vars.dump()); }
    void start_host() {
        HostE2eTest::start(deck());
        ASSERT_TRUE(host->wait_for_err("[obs] Connected to OBS.")) << host->err();
        ASSERT_TRUE(host->wait_for_err("[firebot] Connected to Firebot.")) << host->err();
    }
    // What tile `id` reads (the value of the key its label names, as
    // `state` prints it), once it is `want` within the wait, or what it is
    // at the end of the wait ("--" when the key holds nothing).
    std::string shown(const std::string& id, const std::string& want) {
        const std::string key = bound.at(id);
        std::string now;
        for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(100ms)) {
            const std::string out = cli({"state", key}).out;
            const std::string head = key + " = ";
            auto at = out.find(head);
            now = at == std::string::npos ? "--" : out.substr(at + head.size(), out.find('\n', at) - at - head.size());
            if (now == "null") now = "--";
            if (now == want) break;
        }
        return now;
    }
    bool has_key(const std::string& key) {
        return cli({"state", key}).out.find(key + " = ") != std::string::npos;
    }
    void restart() {
        host->signal(SIGINT);
        host->finish(15s);
        start_host();
    }

    const std::string intro_tagged = key_segment("intro", true);
    const std::string score_tagged = key_segment("score", true);
    const std::map<std::string, std::string> bound{{"intro", "obs.scene.intro.name"},
                                                   {"intro_live", "obs.scene.intro.live"},
                                                   {"score", "firebot.var.score.value"},
                                                   {"intro_new", "obs.scene." + intro_tagged + ".name"},
                                                   {"score_new", "firebot.var." + score_tagged + ".value"}};
    FakeObs obs;
    FakeHttpApp fb;
};

TEST_F(ItemKeysE2e, ATileKeepsItsItemAsNamesOfTheSameSlugComeAndGo) {
    fb.on("GET /api/v1/status", 200, R"({"connections":{"chat":false}})");
    for (const char* list : {"/api/v1/timers", "/api/v1/counters", "/api/v1/queues", "/api/v1/effects/preset"})
        fb.on(std::string("GET ") + list, 200, "[]");
    scenes({"Intro", "Main"}, "Main");
    variables({{"Score", 10}});
    write_data_file("obs.json", Json{{"url", obs.url()}}.dump());
    write_data_file("firebot.json", R"({"host": "127.0.0.1", "port": )" + std::to_string(fb.port()) + "}");
    start_host();
    EXPECT_EQ(shown("intro", "\"Intro\""), "\"Intro\"");
    EXPECT_EQ(shown("score", "\"10\""), "\"10\"");

    // "intro" (live) and "score" appear: each gets keys of its own.
    scenes({"Intro", "intro", "Main"}, "intro");
    obs.event("SceneCreated", {{"sceneName", "intro"}, {"isGroup", false}});
    obs.event("CurrentProgramSceneChanged", {{"sceneName", "intro"}});
    variables({{"Score", 10}, {"score", 99}});
    EXPECT_EQ(shown("intro_new", "\"intro\""), "\"intro\"");
    EXPECT_EQ(shown("score_new", "\"99\""), "\"99\"");
    EXPECT_EQ(shown("intro", "\"Intro\""), "\"Intro\"");
    EXPECT_EQ(shown("intro_live", "false"), "false");
    EXPECT_EQ(shown("score", "\"10\""), "\"10\"");

    // A restart with both: the same.
    restart();
    EXPECT_EQ(shown("intro_new", "\"intro\""), "\"intro\"");
    EXPECT_EQ(shown("score_new", "\"99\""), "\"99\"");
    EXPECT_EQ(shown("intro", "\"Intro\""), "\"Intro\"");
    EXPECT_EQ(shown("intro_live", "false"), "false");
    EXPECT_EQ(shown("score", "\"10\""), "\"10\"");
    EXPECT_TRUE(fs::exists(tmp.path() / "data" / "keys.json"));

    // They go again: the first ones show as before, the newcomers' keys go.
    scenes({"Intro", "Main"}, "Intro");
    obs.event("SceneRemoved", {{"sceneName", "intro"}, {"isGroup", false}});
    obs.event("CurrentProgramSceneChanged", {{"sceneName", "Intro"}});
    variables({{"Score", 10}});
    EXPECT_EQ(shown("intro_live", "true"), "true");
    EXPECT_EQ(shown("intro", "\"Intro\""), "\"Intro\"");
    EXPECT_EQ(shown("score", "\"10\""), "\"10\"");
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end && has_key("obs.scene." + intro_tagged + ".name");)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(has_key("obs.scene." + intro_tagged + ".name"));

    // The reverse: "Intro" and "Score" go and the newcomers come back, now
    // alone. Their tiles show them, and the first ones' tiles never do.
    scenes({"intro", "Main"}, "intro");
    obs.event("SceneRemoved", {{"sceneName", "Intro"}, {"isGroup", false}});
    variables({{"score", 99}});
    EXPECT_EQ(shown("intro_new", "\"intro\""), "\"intro\"");
    EXPECT_EQ(shown("score_new", "\"99\""), "\"99\"");
    EXPECT_EQ(shown("intro", "--"), "--");
    EXPECT_EQ(shown("score", "--"), "--");
    host_log_on_failure(host->err());
}

}  // namespace
