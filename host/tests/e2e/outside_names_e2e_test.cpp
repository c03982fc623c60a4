// Names holding NUL and BEL, sent by a fake of every application whose names
// a tile shows, through the real host: each tile's label, as a surface gets
// it, and each library item's label show the name without them.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "deck/deck_names.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "support/host_e2e.hpp"
#include "support/peers/fake_ha.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/fake_meld.hpp"
#include "support/peers/fake_obs.hpp"
#include "support/peers/fake_twitch.hpp"
#include "support/peers/tool_peers.hpp"
#include "support/surface_client.hpp"
#include "support/ws_test_server.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The length 12 counts both control characters: 3 + 1 + 3 + 1 + 4. Without it the string would end
// at the NUL and hold just "Nul", and the tests would no longer send either character.
const std::string kName = std::string("Nul\0Bel\aName", 12);
// The two characters are dropped, with no space or other mark in their place, so 12 characters
// become 10.
const std::string kShown = "NulBelName";

constexpr const char* kTwitchWelcome =
    R"({"metadata":{"message_type":"session_welcome"},"payload":{"session":{"id":"S1","keepalive_timeout_seconds":30}}})";

class OutsideNamesE2e : public HostE2eTest {
protected:
    // For the peers set by host and port instead of a URL: Firebot, vMix and REAPER. Both tests
    // write their settings before start().
    void host_port_settings(const std::string& file, uint16_t p) {
        write_data_file(file, "{\"host\": \"127.0.0.1\", \"port\": " + std::to_string(p) + "}");
    }
    // A tile whose label is `tag` and the live value of `key`.
    static Json label_tile(int x, const std::string& tag, const std::string& key) {
        // The index becomes a place on a grid eight wide: 7 gives column 7 of row 0, and 8 wraps
        // to column 0 of row 1. The label for "OBS" and "obs.scene" is "OBS: {obs.scene}", and the
        // host fills in the braces.
        return {{"id", "t" + std::to_string(x)},
                {"cells", {{"up", {x % 8, x / 8, 1, 1}}}},
                {"kind", "button"},
                {"style", {{"label", tag + ": {" + key + "}"}}}};
    }
    // The frames a surface viewing the main page gets until each of
    // `labels` is in them (followed by `end`), or 20 seconds pass.
    std::string frames_showing(const std::vector<std::string>& labels, const std::string& end = "") {
        // Each call opens a connection of its own. What it returns is the raw JSON text of the
        // frames, not parsed values, so callers search for text as JSON writes it. With no hello
        // the result is empty and every label search by the caller fails.
        SurfaceClient page(port);
        if (!page.next()) return {};  // hello
        page.send(R"({"t":"register","caps":{"pages":1}})");
        page.send(R"({"t":"view","page_id":"main"})");
        std::string seen;
        // Appending `end` lets a caller demand that the label stops there. With a closing quote,
        // "Track 2" is not found in "Track 20".
        auto all_shown = [&] {
            for (const std::string& label : labels)
                if (seen.find(label + end) == std::string::npos) return false;
            return true;
        };
        // Labels may come in different frames, as each peer answers in its own time, so the text
        // is gathered and searched as a whole. The newline keeps a match from spanning two frames.
        // One wait lasts up to a second, so the deadline can be passed by about that much.
        for (auto until = Clock::now() + 20s; !all_shown() && Clock::now() < until;)
            if (auto f = page.next(1s)) seen += f->text + "\n";
        return seen;
    }
};

}  // namespace

TEST_F(OutsideNamesE2e, NoControlCharacterReachesALabel) {
    FakeObs obs;
    obs.respond("GetSceneList", {{"scenes", {{{"sceneName", kName}}}}, {"currentProgramSceneName", kName}});
    write_settings("obs.json", Json{{"url", obs.url()}});

    FakeHa ha("tok");
    ha.set_states(Json::array({{{"entity_id", "light.hall"}, {"state", "on"}, {"attributes", {{"friendly_name", kName}}}}}));
    // The token has to be the one FakeHa was built with, here "tok" in both places.
    write_settings("homeassistant.json", Json::parse(homeassistant::settings_text({ha.url(), "tok"})));

    // No tile below shows a key of this peer. Its action name is checked in the library part
    // alone.
    FakeStreamerbot bot;
    bot.set_actions(Json::array({{{"id", "id1"}, {"name", kName}, {"group", "None"}}}));
    write_settings("streamerbot.json", Json{{"url", bot.url("/")}});

    FakeMeldScript meld_script;
    meld_script.description = meld_description(
        {"setClientName", "showScene"},
        {{"session", Json{{"items", {{"s1", {{"type", "scene"}, {"name", kName}, {"current", true}}}}}}}},
        std::nullopt);
    FakeMeld meld(meld_script);
    write_settings("meld.json", Json{{"url", meld.url()}});

    FakeStreamlabs slobs;
    slobs.set_scenes(Json::array({{{"id", "scene_a"}, {"name", kName}}}));
    slobs.set_active("scene_a");
    write_settings("streamlabs.json", Json{{"url", slobs.url("/api/websocket")}, {"password", "api-token"}});

    FakeVts vts;
    vts.set_expressions(Json::array({{{"file", "smile.exp3.json"}, {"name", kName}, {"active", false}}}));
    write_settings("vtubestudio.json", Json{{"url", vts.url()}, {"token", "granted-token"}});

    FakeHttpApp firebot;
    // The other lists are answered empty, so counter c1 is the one thing this peer has a name for.
    firebot.on("GET /api/v1/status", 200, R"({"connections":{"chat":false}})");
    firebot.on("GET /api/v1/timers", 200, "[]");
    firebot.on("GET /api/v1/counters", 200, Json::array({{{"id", "c1"}, {"name", kName}, {"value", 2}}}).dump());
    firebot.on("GET /api/v1/queues", 200, "[]");
    firebot.on("GET /api/v1/effects/preset", 200, "[]");
    firebot.on("GET /api/v1/custom-variables", 200, "{}");
    host_port_settings("firebot.json", firebot.port());

    FakeHttpApp vmix;
    // kName goes into the XML raw. XML 1.0 allows neither character, so the host has to get the
    // title out of a document that is strictly malformed. As kName is a std::string, the joined
    // text keeps what follows the NUL.
    vmix.on("GET /api/", 200,
            "<vmix><inputs><input key=\"a\" number=\"1\" title=\"" + kName +
                "\"/></inputs><active>1</active><preview>1</preview></vmix>");
    host_port_settings("vmix.json", vmix.port());

    FakeHttpApp reaper;
    // Fields are split by tabs and records by newlines. The name holds neither, so its control
    // characters do not shift the fields, and the track keeps the number 2 that the key
    // reaper.track.2.name uses.
    reaper.on("GET /_/TRANSPORT;TRACK;GET/40364", 200, "TRANSPORT\t0\t0\t0\t1.1\t1.1\nTRACK\t2\t" + kName + "\t0\n");
    host_port_settings("reaper.json", reaper.port());

    // These values must agree with others further down: the client id with
    // MORVIK_TWITCH_CLIENT_ID, "at1" with the access token in twitch.json, and the broadcaster_id
    // in the rewards path with its user_id.
    FakeTwitch twitch("test-client", "at1");
    twitch.on("POST /helix/eventsub/subscriptions", 202, "{}");
    twitch.on("GET /helix/channel_points/custom_rewards?broadcaster_id=1234", 200,
              Json{{"data", {{{"id", "r1"}, {"title", kName}}}}}.dump());
    WsTestServer eventsub(WsScript{{WsStep::text(kTwitchWelcome)}});
    write_data_file("twitch.json",
                    R"({"access":"at1","refresh":"rt1","user_id":"1234","login":"streamer","scopes":["channel:read:redemptions"]})");

    // Each application's name key, under the key segment its item gets.
    const std::vector<std::pair<std::string, std::string>> shown_by = {
        {"OBS", "obs.scene"},
        {"HomeAssistant", "ha.entity." + key_segment("light.hall") + ".name"},
        {"Meld", "meld.scene." + key_segment("s1") + ".name"},
        {"Streamlabs", "slobs.scene." + key_segment("scene_a") + ".name"},
        {"VTubeStudio", "vts.expression." + key_segment("smile.exp3.json") + ".name"},
        {"Firebot", "firebot.counter." + key_segment("c1") + ".name"},
        {"Twitch", "twitch.reward." + key_segment("r1") + ".name"},
        {"vMix", "vmix.input." + key_segment("a") + ".name"},
        {"REAPER", "reaper.track.2.name"},
    };
    Json tiles = Json::array();
    // The nine entries take indexes 0 to 8, so the first eight fill row 0 and REAPER starts row 1.
    for (std::size_t i = 0; i < shown_by.size(); ++i)
        tiles.push_back(label_tile(static_cast<int>(i), shown_by[i].first, shown_by[i].second));
    // One variable carries three addresses split by spaces: the fake's base twice, then the
    // WebSocket server that plays the welcome.
    const std::string addresses = twitch.base() + " " + twitch.base() + " ws://" + eventsub.address() + "/ws";
    start(deck_of(tiles), {"MORVIK_DECK_TEST_TWITCH=" + addresses, "MORVIK_TWITCH_CLIENT_ID=test-client"});

    std::vector<std::string> labels;
    for (const auto& [tag, key] : shown_by) labels.push_back(tag + ": " + kShown);
    // A label that never comes does not end the test here. The call returns what it has after its
    // deadline, and the loop below names each application that is missing.
    const std::string seen = frames_showing(labels);
    for (const auto& [tag, key] : shown_by) {
        EXPECT_NE(seen.find(tag + ": " + kShown), std::string::npos) << tag << " (" << key << ") never showed "
                                                                      << kShown;
        // The label as the last frame that carried it showed it, as JSON writes it.
        const std::size_t at = seen.rfind("\"" + tag + ": ");
        // The cut runs from the opening quote to the next one, both included. For "OBS:
        // NulBelName" that is 1 + 15 + 1 = 17 characters. The search goes from the back because an
        // earlier frame may show the label before the peer's name was known.
        if (at != std::string::npos) RecordProperty(tag, seen.substr(at, seen.find('"', at + 1) + 1 - at));
    }
    // Neither character reached any frame, in any form.
    EXPECT_EQ(seen.find("\\u0000"), std::string::npos);
    EXPECT_EQ(seen.find("\\u0007"), std::string::npos);

    // The library's buttons carry the name as shown in their labels.
    SurfaceClient bench(port);
    ASSERT_TRUE(bench.next());  // hello
    Json doc;
    // Flattens a group into the labels of its items, row by row. A missing list counts as empty
    // and a missing label as "".
    auto labels_of = [](const Json& group) {
        std::vector<std::string> out;
        for (const Json& row : group.value("rows", Json::array()))
            for (const Json& item : row.value("items", Json::array())) out.push_back(item.value("label", ""));
        return out;
    };
    // Reads `doc` by reference, so after each new answer the same call, and shows() with it, looks
    // at the newest library.
    auto library_group = [&](const std::string& id) {
        for (const Json& g : doc.value("groups", Json::array()))
            if (g.value("id", "") == id) return g;
        return Json();
    };
    // A label of the group that holds the name as shown.
    auto shows = [&](const std::string& id) {
        for (const std::string& label : labels_of(library_group(id)))
            if (label.find(kShown) != std::string::npos) return true;
        return false;
    };
    // Asks again until both groups have the name, because the host may answer before a peer has
    // sent its lists, and the tiles above did not wait for Streamer.bot. The time is checked
    // between rounds only, so a round that waits for its answer can run past the 20 seconds.
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
        bench.send(R"({"t":"bench_library","qid":1})");
        // Frames that answer nothing are skipped. The qid can be 1 in every round because a round
        // ends with its own answer or with 10 seconds of silence.
        for (auto f = bench.next(10s); f; f = bench.next(10s)) {
            if (f->text.find("\"re\":1") == std::string::npos) continue;
            doc = Json::parse(f->text);
            break;
        }
        if (shows("streamerbot") && shows("homeassistant")) break;
    }
    for (const std::string id : {"streamerbot", "homeassistant"}) {
        EXPECT_TRUE(shows(id)) << id << ": " << json_dump(library_group(id));
        for (const std::string& label : labels_of(library_group(id))) {
            // These labels come from parsed JSON, so the real characters are looked for, not their
            // escapes. The length 2 matters: a plain literal would end at the NUL, leaving an
            // empty set that matches nothing.
            EXPECT_EQ(label.find_first_of(std::string("\0\a", 2)), std::string::npos) << id << ": " << json_dump(Json(label));
            if (label.find("Bel") != std::string::npos) RecordProperty("library_" + id, json_dump(Json(label)));
        }
    }
    host_log_on_failure(host->err());
}

// A name made only of control characters shows nothing once they go: the
// host gives it the default the application's empty name gets, on a tile as
// in the library.
TEST_F(OutsideNamesE2e, ANameOfControlCharactersOnlyShowsTheDefault) {
    // NUL, BEL, a space and ESC, with the length given so that the NUL does not end it. The space
    // would be left over once the control characters go, so a name that is blank after the removal
    // must count as empty too.
    const std::string blank = std::string("\0\a \x1b", 4);
    FakeHttpApp reaper;
    reaper.on("GET /_/TRANSPORT;TRACK;GET/40364", 200, "TRANSPORT\t0\t0\t0\t1.1\t1.1\nTRACK\t2\t" + blank + "\t0\n");
    host_port_settings("reaper.json", reaper.port());

    FakeVts vts;
    // The default expected for this one comes from the file name without its ending:
    // smile.exp3.json shows as "smile".
    vts.set_expressions(Json::array({{{"file", "smile.exp3.json"}, {"name", blank}, {"active", false}}}));
    write_settings("vtubestudio.json", Json{{"url", vts.url()}, {"token", "granted-token"}});

    FakeHa ha("tok");
    ha.set_states(Json::array({{{"entity_id", "light.hall"}, {"state", "on"}, {"attributes", {{"friendly_name", blank}}}}}));
    write_settings("homeassistant.json", Json::parse(homeassistant::settings_text({ha.url(), "tok"})));

    FakeStreamerbot bot;
    // Here the action keeps a proper name and its group has the blank one, so the row's name is
    // what gets tested.
    bot.set_actions(Json::array({{{"id", "id1"}, {"name", "Wave"}, {"group", blank}}}));
    write_settings("streamerbot.json", Json{{"url", bot.url("/")}});

    const std::vector<std::pair<std::string, std::string>> shown = {
        {"REAPER: Track 2", "reaper.track.2.name"},
        {"VTubeStudio: smile", "vts.expression." + key_segment("smile.exp3.json") + ".name"},
    };
    Json tiles = Json::array();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // The tag is cut back out of the expected label: "REAPER: Track 2" gives "REAPER", and
        // label_tile makes "REAPER: {reaper.track.2.name}" of it.
        const std::string& label = shown[i].first;
        tiles.push_back(label_tile(static_cast<int>(i), label.substr(0, label.find(':')), shown[i].second));
    }
    start(deck_of(tiles));

    std::vector<std::string> labels;
    // With a quote on both sides the whole JSON string has to match. Otherwise "VTubeStudio:
    // smile" would also be found in a label that showed the full file name.
    for (const auto& [label, key] : shown) labels.push_back("\"" + label);
    const std::string seen = frames_showing(labels, "\"");
    for (const auto& [label, key] : shown)
        EXPECT_NE(seen.find("\"" + label + "\""), std::string::npos) << key << " never showed " << label;

    // The library: the entity under its id, the action in the row of actions
    // without a group.
    SurfaceClient bench(port);
    ASSERT_TRUE(bench.next());  // hello
    Json ha_group, bot_group;
    // Returns a copy, as the parsed answer lives only inside the polling loop while the groups are
    // still needed after it.
    auto group_of = [](const Json& doc, const std::string& id) {
        for (const Json& g : doc.value("groups", Json::array()))
            if (g.value("id", "") == id) return g;
        return Json();
    };
    // Compares the start alone, so the label may go on after the entity id.
    auto ha_labelled = [&] {
        for (const Json& row : ha_group.value("rows", Json::array()))
            for (const Json& item : row.value("items", Json::array()))
                if (item.value("label", "").starts_with("light.hall")) return true;
        return false;
    };
    // Gives the name of the row that holds the action. An empty result means either no such action
    // yet or a row without a name, and the loop below keeps asking in both cases.
    auto bot_row = [&] {
        for (const Json& row : bot_group.value("rows", Json::array()))
            for (const Json& item : row.value("items", Json::array()))
                if (item.value("label", "") == "Wave") return row.value("name", "");
        return std::string();
    };
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
        bench.send(R"({"t":"bench_library","qid":1})");
        for (auto f = bench.next(10s); f; f = bench.next(10s)) {
            if (f->text.find("\"re\":1") == std::string::npos) continue;
            const Json doc = Json::parse(f->text);
            ha_group = group_of(doc, "homeassistant");
            bot_group = group_of(doc, "streamerbot");
            break;
        }
        if (ha_labelled() && !bot_row().empty()) break;
    }
    EXPECT_TRUE(ha_labelled()) << json_dump(ha_group);
    // Checked for the exact name, since the loop above stops at any row name that is not empty.
    EXPECT_EQ(bot_row(), "Actions") << json_dump(bot_group);
    host_log_on_failure(host->err());
}
