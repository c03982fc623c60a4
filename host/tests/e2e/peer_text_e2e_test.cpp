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

// A NUL in OBS's scene name and in Home Assistant's friendly name: the keys
// and the library's labels show the names without it, and the library's
// button still sends OBS the whole name.
TEST_F(PeerTextE2e, ControlCharactersNeverReachWhatASurfaceShows) {
    const std::string nul_name = std::string("Nul") + '\0' + "Name";
    FakeObs obs;
    obs.respond("GetSceneList", {{"scenes", {{{"sceneName", nul_name}}}}, {"currentProgramSceneName", nul_name}});
    write_settings("obs.json", Json{{"url", obs.url()}});
    FakeHa ha("tok");
    ha.set_states(Json::array({{{"entity_id", "light.hall"},
                                {"state", "on"},
                                {"attributes", {{"friendly_name", std::string("Hall\x07") + '\0' + "Lamp"}}}}}));
    write_settings("homeassistant.json", Json::parse(homeassistant::settings_text({ha.url(), "tok"})));
    start();
    ASSERT_TRUE(host->wait_for_err("[obs] Connected to OBS.")) << host->err();

    const std::string obs_keys = state_when("obs.scene", "obs.scene = \"NulName\"");
    EXPECT_NE(obs_keys.find("obs.scene = \"NulName\"\n"), std::string::npos) << obs_keys;
    EXPECT_NE(obs_keys.find(".name = \"NulName\"\n"), std::string::npos) << obs_keys;
    EXPECT_EQ(obs_keys.find("\\u0000"), std::string::npos) << obs_keys;

    const std::string ha_keys = state_when("ha.entity.", "ha.entity.light_hall.name = \"HallLamp\"");
    EXPECT_EQ(value_in(ha_keys, "ha.entity.light_hall.name"), quoted("HallLamp")) << ha_keys;

    const Json scenes = obs_row_items("obs_scenes", 1);
    ASSERT_EQ(scenes.size(), 1u) << scenes.dump();
    EXPECT_EQ(scenes.at(0)["label"], "NulName");
    EXPECT_EQ(tile_settings(scenes.at(0))["scene"], nul_name);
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

// OBS's scene list carries a byte that is not UTF-8: the connection ends,
// as the protocol asks, the log says why once, and the host does not ask
// again at once (a message too big waits the same way).
TEST_F(PeerTextE2e, TextThatIsNotUTF8IsToldOnceAndNotAskedForAgainAtOnce) {
    FakeObs obs;
    obs.respond("GetSceneList", {{"scenes", {{{"sceneName", "Bad@BYTE@"}}}}, {"currentProgramSceneName", "Main"}});
    obs.rewrite([](std::string text) {
        for (std::size_t at = text.find("@BYTE@"); at != std::string::npos; at = text.find("@BYTE@"))
            text.replace(at, 6, "\xff");
        return text;
    });
    write_settings("obs.json", Json{{"url", obs.url()}});
    start();
    const std::string told =
        "[obs] OBS sent a message that is not UTF-8 text, which a WebSocket connection may not carry, so Morvik Deck "
        "closed the connection. Morvik Deck tries again in 5 minutes, or at once when you save these settings.";
    ASSERT_TRUE(host->wait_for_err(told, 10s)) << host->err();
    // Past the first two ordinary waits (2 s and 4 s) after a dropped link.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(obs.connections(), 1u);
    EXPECT_EQ(count_of(host->err(), told), 1u) << host->err();
    EXPECT_EQ(count_of(host->err(), "[obs] The connection to OBS dropped."), 0u) << host->err();
    host_log_on_failure(host->err());
}

// Entity ids of up to 255 characters, as Home Assistant allows: keys, a
// library item and a working button; a unit of 4 MiB beside a number is
// shown bounded as a name is.
TEST_F(PeerTextE2e, HomeAssistantLongIdsWorkAndLongUnitsAreBounded) {
    const std::string long_id = "light." + std::string(249, 'k');  // 255 characters
    const std::string huge_unit = "W" + std::string(4 << 20, 'h');
    FakeHa ha("tok");
    ha.set_states(Json::array({{{"entity_id", long_id}, {"state", "off"}, {"attributes", {{"friendly_name", "Long"}}}},
                               {{"entity_id", "sensor.power"},
                                {"state", "21.5"},
                                {"attributes", {{"unit_of_measurement", huge_unit}}}}}));
    write_settings("homeassistant.json", Json::parse(homeassistant::settings_text({ha.url(), "tok"})));
    start(peer_text_deck({{"long", {{"action", "ha.call"}, {"settings", {{"entity", long_id}, {"do", "toggle"}}}}}}));
    ASSERT_TRUE(host->wait_for_err("[homeassistant] Connected to Home Assistant.", 10s)) << host->err();

    const std::string shown = "21.5 W" + std::string(63, 'h');
    const std::string keys = state_when("ha.entity.", "ha.entity.sensor_power.state = " + quoted(shown));
    EXPECT_EQ(value_in(keys, "ha.entity.sensor_power.state"), quoted(shown)) << keys.substr(0, 2000);
    EXPECT_NE(keys.find(".name = \"Long\"\n"), std::string::npos) << keys.substr(0, 2000);

    const Json doc = library_when([](const Json& d) { return group(d, "homeassistant")["rows"].size() > 1; });
    // A button of the library carries the whole id.
    const std::string home = group(doc, "homeassistant").dump();
    EXPECT_NE(home.find("\"entity\":\"" + long_id + "\""), std::string::npos) << home.substr(0, 2000);

    const ProcessResult pressed = cli({"press", "long"});
    EXPECT_EQ(pressed.status, 0) << pressed.out << pressed.err;
    auto call = ha.wait_frame([](const Json& f) { return f.value("type", "") == "call_service"; });
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["target"]["entity_id"], long_id) << call->dump();
    host_log_on_failure(host->err());
}
