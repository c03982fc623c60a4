// The stream tools' library groups on the real host, asked over the PC
// window's session: every tool closed, then fakes of Streamlabs, Streamer.bot,
// VTube Studio, Firebot and Mix It Up on 127.0.0.1.
#include <fstream>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/library_host.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/peers/tool_peers.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Checks what the library document offers for five streaming tools, first with none of them
// running and then with a fake for each. A fake and its settings file have to exist before
// start(), since the file carries the address the host connects to. After that, library() fetches
// the whole document over the session, group() picks one tool's part, and the checks compare
// notes, row ids and item ids in their exact order. ids_of() reduces a list to its ids, so a
// missing, extra or moved entry fails the comparison.
class StreamToolsLibraryE2e : public LibraryHostTest {};

TEST_F(StreamToolsLibraryE2e, ClosedToolsSaySo) {
    start();
    Json doc = library();
    ASSERT_TRUE(doc.is_object()) << host->err();
    const Json sb = group(doc, "streamerbot");
    // Streamer.bot keeps one row even while it is closed, unlike the four tools in the loop at the
    // end of this test.
    EXPECT_EQ(ids_of(sb["rows"]), std::vector<std::string>{"sb_any"});
    EXPECT_EQ(sb["note"],
              "Streamer.bot isn't connected. Open Streamer.bot, or check its setup with the gear beside Streamer.bot. "
              "Your actions appear here once it is.");
    EXPECT_EQ(group(doc, "mixitup")["note"],
              "Mix It Up isn't connected. Open it, and in its Services, click Connect beside Developer API. Then check "
              "its setup with the gear beside Mix It Up.");
    EXPECT_EQ(group(doc, "firebot")["note"],
              "Firebot isn't connected. Open Firebot, or check its setup with the gear beside Firebot. Your preset "
              "effect lists, counters and timers appear here once it is.");
    EXPECT_EQ(group(doc, "vtubestudio")["note"],
              "VTube Studio isn't connected. Open it, or check its setup with the gear beside VTube Studio. Your "
              "hotkeys and expressions appear here once it is.");
    EXPECT_EQ(group(doc, "streamlabs")["note"],
              "Streamlabs isn't connected. Open it, or check its setup with the gear beside Streamlabs Desktop. Your "
              "scenes and audio appear here once it is.");
    // The rows must be an empty array. A null or a missing list would not compare equal to
    // Json::array().
    for (const char* id : {"mixitup", "firebot", "vtubestudio", "streamlabs"})
        EXPECT_EQ(group(doc, id)["rows"], Json::array()) << id;
}

TEST_F(StreamToolsLibraryE2e, ConnectedToolsFillTheirGroups) {
    // The fakes are locals of the test body, so they stay up until its last check and the groups
    // can't fall back to their closed notes halfway.
    FakeStreamlabs slobs;
    slobs.set_scenes(Json::parse(R"([{"id":"scene_a","name":"Intro"}])"));
    slobs.set_sources(Json::parse(R"([{"sourceId":"mic_1","name":"Mic","muted":false}])"));
    slobs.set_active("scene_a");
    // Streamlabs has an API token instead of a password, and it goes in the "password" field.
    write_settings("streamlabs.json", {{"url", slobs.url("/api/websocket")}, {"password", "api-token"}});
    FakeStreamerbot bot;
    // Three kinds of group name: empty, "Actions" and "beta". Raid has no group and is expected
    // beside Hype in sb_group_actions, while Clip gets sb_group_beta to itself.
    bot.set_actions(Json::parse(R"([{"id":"id1","name":"Raid","group":"","enabled":true},
      {"id":"id2","name":"Hype","group":"Actions","enabled":true},{"id":"id3","name":"Clip","group":"beta","enabled":true}])"));
    write_settings("streamerbot.json", {{"url", bot.url("/")}});
    FakeVts vts;
    vts.set_hotkeys(Json::parse(R"([{"hotkeyID":"hk1","name":"Wave"}])"));
    vts.set_expressions(Json::parse(R"([{"file":"smile.exp3.json","name":"Smile","active":false}])"));
    write_settings("vtubestudio.json", {{"url", vts.url()}, {"token", ""}});
    FakeHttpApp fb;
    // Firebot counts as connected although its own chat connection is reported as false.
    fb.on("GET /api/v1/status", 200, R"({"connections":{"chat":false}})");
    // An empty list must give no row: neither timers here nor the preset effect lists below appear
    // among the expected Firebot rows.
    fb.on("GET /api/v1/timers", 200, "[]");
    fb.on("GET /api/v1/counters", 200, R"([{"id":"3f9","name":"Deaths","value":2}])");
    fb.on("GET /api/v1/queues", 200, R"([{"id":"q1","name":"Sounds","active":true,"length":1}])");
    fb.on("GET /api/v1/effects/preset", 200, "[]");
    fb.on("GET /api/v1/custom-variables", 200, R"({"Score":1,"score":2})");
    write_settings("firebot.json", {{"host", "127.0.0.1"}, {"port", fb.port()}});
    FakeHttpApp mx;
    mx.on("GET /api/v2/status/version", 200, R"("1.0")");
    Json commands = Json::array();
    // Only the first element names std::pair; it fixes the element type for the braces after it.
    // The letter ends the command's id and is also its name, so "a" gives an id ending in 0a. Two
    // Chat commands and one Timer make two kinds.
    for (const auto& [n, type] : {std::pair{"a", "Chat"}, {"b", "Chat"}, {"c", "Timer"}})
        commands.push_back({{"ID", std::string("0a1b2c3d-0000-4000-8000-00000000000") + n}, {"Name", n}, {"Type", type}});
    mx.on("GET /api/v2/commands?skip=0&pageSize=500", 200, Json{{"Commands", commands}}.dump());
    mx.on("GET /api/v2/counters", 200, Json{{"Counters", {{{"Name", "Deaths"}, {"Amount", 1}}}}}.dump());
    write_settings("mixitup.json", {{"host", "127.0.0.1"}, {"port", mx.port()}});
    start();
    for (const char* line : {"[streamlabs] Connected to Streamlabs.", "[streamerbot] Connected to Streamer.bot.",
                             "[vtubestudio] Connected to VTube Studio.", "[firebot] Connected to Firebot.",
                             "[mixitup] Connected to Mix It Up."})
        ASSERT_TRUE(host->wait_for_err(line)) << line << "\n" << host->err();

    // Firebot and Mix It Up publish their lists before they say they are
    // connected: asked once now, both groups are full.
    const Json first = library();
    // Three Firebot rows are one counter, one queue and the variables. Four for Mix It Up are the
    // Chat and Timer kinds, the "more" row and one counter.
    EXPECT_EQ(group(first, "firebot")["rows"].size(), 3u) << first.dump();
    EXPECT_EQ(group(first, "mixitup")["rows"].size(), 4u) << first.dump();

    // The other lists arrive after the connection: ask until every group read
    // below has all its rows.
    const Json doc = library_when([](const Json& d) {
        return group(d, "streamerbot")["rows"].size() == 3 && group(d, "vtubestudio")["rows"].size() == 2 &&
               group(d, "streamlabs")["rows"].size() == 3 && group(d, "firebot")["rows"].size() == 3 &&
               group(d, "mixitup")["rows"].size() == 4;
    });
    ASSERT_TRUE(doc.is_object()) << host->err();
    const Json sb = group(doc, "streamerbot");
    EXPECT_EQ(ids_of(sb["rows"]), (std::vector<std::string>{"sb_group_actions", "sb_group_beta", "sb_any"}));
    EXPECT_EQ(ids_of(sb["rows"].at(0)["items"]), (std::vector<std::string>{"sb_id1", "sb_id2"}));
    EXPECT_EQ(sb["note"], "");
    // Items without a "setup" key count as false, so the sum finds the items that still need
    // setting up. Exactly one is allowed across all the rows, the action rows included.
    int setups = 0;
    for (const Json& r : sb["rows"])
        for (const Json& it : r["items"]) setups += it.value("setup", false) ? 1 : 0;
    EXPECT_EQ(setups, 1);

    EXPECT_EQ(ids_of(group(doc, "streamlabs")["rows"]), (std::vector<std::string>{"sl_scenes", "sl_show", "sl_audio"}));
    const Json vt = group(doc, "vtubestudio");
    EXPECT_EQ(ids_of(vt["rows"]), (std::vector<std::string>{"vts_hotkeys", "vts_expressions"}));
    EXPECT_EQ(vt["rows"].at(0)["name"], "Hotkeys of Akari");
    EXPECT_EQ(vt["rows"].at(1)["name"], "Expressions of Akari");

    const Json fbg = group(doc, "firebot");
    // Row ids are built from Firebot's own ids, not from names: the counter "Deaths" has id 3f9
    // and becomes fb_counter_3f9.
    EXPECT_EQ(ids_of(fbg["rows"]), (std::vector<std::string>{"fb_counter_3f9", "fb_queue_q1", "fb_vars"}));
    EXPECT_EQ(fbg["rows"].at(1)["name"], "Sounds queue");
    // "Score" and "score" share a slug: each has an item of its own, and
    // "score", which is its own slug, keeps the plain one.
    EXPECT_EQ(ids_of(fbg["rows"].at(2)["items"]),
              (std::vector<std::string>{"fb_set_var", "fb_var_score__fit51q20", "fb_var_score"}));
    EXPECT_EQ(fbg["rows"].at(0)["items"].at(2)["tile"]["triggers"]["down"].at(0)["settings"]["do"], "set");
    // The label reads the counter's value through a state key that holds the id 3f9 as well, so
    // the two must stay in step.
    EXPECT_EQ(fbg["rows"].at(0)["items"].at(3)["tile"]["style"]["label"], "{firebot.counter.3f9.value}");

    const Json mu = group(doc, "mixitup");
    // Here the ids come from lowercased text: type "Chat" gives mixitup_kind_chat, and the counter
    // "Deaths", which the fake lists without an id, gives mixitup_counter_deaths.
    EXPECT_EQ(ids_of(mu["rows"]), (std::vector<std::string>{"mixitup_kind_chat", "mixitup_kind_timer", "mixitup_more",
                                                            "mixitup_counter_deaths"}));
    EXPECT_EQ(mu["rows"].at(0)["items"].size(), 2u);
    EXPECT_EQ(mu["rows"].at(3)["items"].at(2)["tile"]["triggers"]["down"].at(0)["settings"]["do"], "reset");
    // The final pass marks every tile with its group.
    EXPECT_EQ(mu["rows"].at(0)["items"].at(0)["tile"]["from"], "mixitup");
}

}  // namespace
