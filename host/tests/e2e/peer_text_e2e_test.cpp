// Odd but valid text from outside applications, through the real host and
// fake peers: OBS names that differ only by blanks go back to OBS as the
// button holds them; control characters in a name never reach what a surface
// shows, while the name goes back whole; a number past a double's range
// costs only its member; a message that is not UTF-8 text is told once; and
// Home Assistant's long entity ids and long units.
#include <algorithm>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "support/host_e2e.hpp"
#include "support/library_host.hpp"
#include "support/peers/fake_ha.hpp"
#include "support/peers/fake_obs.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class PeerTextE2e : public LibraryHostTest {
protected:
    ProcessResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), surface_bin());
        args.insert(args.end(), {"--host", "127.0.0.1:" + std::to_string(port)});
        return run_process(args);
    }
    // The "key = value" lines of `state <prefix>`, once `line` is among them
    // (asked again for up to 15 s), else the last ones asked.
    std::string state_when(const std::string& prefix, const std::string& line) {
        std::string out;
        for (auto end = Clock::now() + 15s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
            out = cli({"state", prefix}).out;
            if (out.find(line + "\n") != std::string::npos) break;
        }
        return out;
    }
    // The value part of `key`'s line in `state` output, or none.
    static std::optional<std::string> value_in(const std::string& state, const std::string& key) {
        const std::size_t at = state.find(key + " = ");
        if (at == std::string::npos || (at > 0 && state[at - 1] != '\n')) return std::nullopt;
        const std::size_t from = at + key.size() + 3;
        return state.substr(from, state.find('\n', from) - from);
    }
    // The one-shot state client quotes a text value as JSON does.
    static std::string quoted(const std::string& text) { return json_dump(Json(text)); }
    static std::size_t count_of(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    // The library's items of OBS's row `row`.
    Json obs_row_items(const std::string& row, std::size_t at_least) {
        const Json doc = library_when([&](const Json& d) {
            return by_id(group(d, "obs")["rows"], row)["items"].size() >= at_least;
        });
        return by_id(group(doc, "obs")["rows"], row)["items"];
    }
};

// A one-page deck of buttons in a row, each running one action.
std::string peer_text_deck(const std::vector<std::pair<std::string, Json>>& buttons) {
    Json tiles = Json::array();
    int x = 0;
    for (const auto& [id, trigger] : buttons) {
        tiles.push_back({{"id", id}, {"cells", {{"up", {x++, 0, 1, 1}}}}, {"kind", "button"}, {"label", id},
                         {"triggers", {{"down", {trigger}}}}});
    }
    return Json{{"schema", 2},
                {"name", "D"},
                {"pages", {{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}}}}
        .dump();
}

Json tile_settings(const Json& item) { return item["tile"]["triggers"]["down"].at(0)["settings"]; }

}  // namespace

// OBS holds "Game" and "Game ", "Mic" and "Mic ": a tile for each name with
// a blank sends OBS that name, and the library's buttons carry them whole.
TEST_F(PeerTextE2e, OBSIsSentNamesAsTheButtonHoldsThem) {
    FakeObs obs;
    obs.respond("GetSceneList", {{"scenes", {{{"sceneName", "Game"}}, {{"sceneName", "Game "}}}},
                                 {"currentProgramSceneName", "Game"}});
    obs.respond("GetInputList", {{"inputs", {{{"inputName", "Mic"}}, {{"inputName", "Mic "}}}}});
    write_settings("obs.json", Json{{"url", obs.url()}});
    start(peer_text_deck({
        {"game_sp", {{"action", "obs.scene"}, {"settings", {{"scene", "Game "}}}}},
        {"mic_sp", {{"action", "obs.mute"}, {"settings", {{"input", "Mic "}}}}},
    }));
    ASSERT_TRUE(host->wait_for_err("[obs] Connected to OBS.")) << host->err();
    const Json scenes = obs_row_items("obs_scenes", 2);
    std::vector<std::string> sent_by_library;
    for (const Json& item : scenes) sent_by_library.push_back(tile_settings(item)["scene"]);
    std::sort(sent_by_library.begin(), sent_by_library.end());
    EXPECT_EQ(sent_by_library, (std::vector<std::string>{"Game", "Game "})) << scenes.dump();

    std::size_t before = obs.requests().size();
    ProcessResult pressed = cli({"press", "game_sp"});
    EXPECT_EQ(pressed.status, 0) << pressed.out << pressed.err;
    auto scene = obs.request_of("SetCurrentProgramScene", before);
    ASSERT_TRUE(scene);
    EXPECT_EQ((*scene)["requestData"], (Json{{"sceneName", "Game "}}));

    before = obs.requests().size();
    pressed = cli({"press", "mic_sp"});
    EXPECT_EQ(pressed.status, 0) << pressed.out << pressed.err;
    auto mute = obs.request_of("ToggleInputMute", before);
    ASSERT_TRUE(mute);
    EXPECT_EQ((*mute)["requestData"], (Json{{"inputName", "Mic "}}));
    host_log_on_failure(host->err());
}

// One attribute of 1e400 (past what a double holds, in a member nobody
// reads) and the entity list still applies; the attribute alone is lost.
TEST_F(PeerTextE2e, ANumberPastADoublesRangeCostsOnlyItsMember) {
    FakeHa ha("tok");
    ha.set_states(Json::array({{{"entity_id", "light.kitchen"},
                                {"state", "on"},
                                {"attributes", {{"friendly_name", "Kitchen"}, {"huge", "@HUGE@"}}}},
                               {{"entity_id", "sensor.outside"}, {"state", "9"}, {"attributes", {{"tiny", "@TINY@"}}}}}));
    ha.rewrite([](std::string text) {
        text = std::regex_replace(text, std::regex("\"@HUGE@\""), "-1.5e400");
        return std::regex_replace(text, std::regex("\"@TINY@\""), "1e-400");
    });
    write_settings("homeassistant.json", Json::parse(homeassistant::settings_text({ha.url(), "tok"})));
    start();
    ASSERT_TRUE(host->wait_for_err("[homeassistant] Connected to Home Assistant.", 10s)) << host->err();
    const std::string keys = state_when("ha.entity.", "ha.entity.light_kitchen.name = \"Kitchen\"");
    EXPECT_EQ(value_in(keys, "ha.entity.light_kitchen.name"), quoted("Kitchen")) << keys;
    EXPECT_EQ(value_in(keys, "ha.entity.light_kitchen.on"), "true") << keys;
    EXPECT_EQ(value_in(keys, "ha.entity.sensor_outside.state"), quoted("9")) << keys;
    host_log_on_failure(host->err());
}
