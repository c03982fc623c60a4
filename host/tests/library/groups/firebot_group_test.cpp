// The Firebot group: rows and notes by connection and lists, counters,
// queue names, preset arguments and variables that slug alike.
#include <gtest/gtest.h>

#include "deck/deck_names.hpp"

#include "library/groups/firebot.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Builds the group from the fixture as it stands at the call. A test that changes the connection
// or a list has to call this again to see the effect.
GroupBody build(const LibraryFixture& f) { return f.group(&firebot_group); }

// Expected twice in the first test: with every list empty, and with variables alone, which don't
// count as something to show.
const std::string kEmpty =
    "Firebot has no preset effect lists, counters, timers or queues yet. Make them in Firebot and they appear here.";

}  // namespace

// One fixture goes through four states in turn: not connected, connected with empty lists,
// variables only, then a timer as well. Each step keeps what the earlier ones set, so their order
// matters.
TEST(FirebotGroup, NotesAndTheVariablesRow) {
    LibraryFixture f;
    GroupBody closed = build(f);
    EXPECT_EQ(closed.note,
              "Firebot isn't connected. Open Firebot, or check its setup with the gear beside Firebot. Your preset "
              "effect lists, counters and timers appear here once it is.");
    EXPECT_EQ(closed.rows, Json::array());

    f.set("firebot.connected", true);
    GroupBody empty = build(f);
    EXPECT_EQ(empty.note, kEmpty);
    // An ASSERT, so that the test stops here instead of reading rows[0] from an empty array.
    ASSERT_EQ(ids_of(empty.rows), std::vector<std::string>{"fb_vars"});
    EXPECT_EQ(empty.rows[0]["items"], Json::parse(R"([{"id":"fb_set_var","label":"Set a custom variable","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Set a custom variable","icon":"text"},
      "triggers":{"down":[{"action":"firebot.variable","v":1,"settings":{"variable":"","text":""}}]}},"setup":true}])"));

    // Variables alone keep the note; Score and score share a slug: an item
    // each, "score" keeping the slug that is its own name.
    f.lists.firebot.variables = {{"Score", "1"}, {"score", "2"}, {"Lives", "3"}};
    GroupBody vars = build(f);
    EXPECT_EQ(vars.note, kEmpty);
    // The expected segment is asked of key_segment, not spelled out, because "Score" can't have
    // the plain slug "score" here. "Lives" has no rival and simply becomes fb_var_lives.
    const std::string upper = key_segment("Score", true);
    EXPECT_EQ(ids_of(vars.rows[0]["items"]),
              (std::vector<std::string>{"fb_set_var", "fb_var_" + upper, "fb_var_score", "fb_var_lives"}));
    // Index 2, since fb_set_var is 0 and "Score" is 1. The tile has no triggers: it only shows the
    // value, with the variable's name as its badge.
    EXPECT_EQ(vars.rows[0]["items"][2], Json::parse(R"({"id":"fb_var_score","label":"Show score","size":[1,1],
      "tile":{"kind":"button","style":{"label":"{firebot.var.score.value}","badge":"score"}}})"));
    // The placeholder must use the same segment as the item's id, or the tiles for "Score" and
    // "score" would show one and the same value.
    EXPECT_EQ(vars.rows[0]["items"][1]["tile"]["style"]["label"], "{firebot.var." + upper + ".value}");

    // A single timer is enough to clear the note.
    f.lists.firebot.timers = {{"t1", "Socials", false}};
    EXPECT_EQ(build(f).note, "");
}

TEST(FirebotGroup, RowOrderAndCounterItems) {
    LibraryFixture f;
    f.set("firebot.connected", true);
    f.lists.firebot.presets = {{"p1", "Hype", {}}};
    f.lists.firebot.counters = {{"3f9", "Deaths", 4}};
    // The id "T-1" differs from its slug on purpose: the item id and the feedback key use t_1,
    // while the action's setting must keep T-1.
    f.lists.firebot.timers = {{"T-1", "Socials", false}};
    f.lists.firebot.queues = {{"q1", "Sounds", false, 0}};
    GroupBody b = build(f);
    // A counter and a queue each carry their own id in the row id; presets, timers and variables
    // have fixed row ids.
    EXPECT_EQ(ids_of(b.rows), (std::vector<std::string>{"fb_presets", "fb_counter_3f9", "fb_timers", "fb_queue_q1",
                                                        "fb_vars"}));
    const Json& counter = b.rows[1];
    EXPECT_EQ(counter["name"], "Deaths");
    // Add and take are both "add", with 1 and -1, while reset is "set" with 0. The 4 given above
    // appears nowhere, as the last tile reads its number through a placeholder.
    EXPECT_EQ(counter["items"], Json::parse(R"([
      {"id":"fb_3f9_add","label":"Add 1 to Deaths","size":[1,1],"tile":{"kind":"button","style":{"label":"Deaths","badge":"+1"},
        "triggers":{"down":[{"action":"firebot.counter","v":1,"settings":{"counter":"3f9","name":"Deaths","value":1,"do":"add"}}]}}},
      {"id":"fb_3f9_take","label":"Take 1 from Deaths","size":[1,1],"tile":{"kind":"button","style":{"label":"Deaths","badge":"-1"},
        "triggers":{"down":[{"action":"firebot.counter","v":1,"settings":{"counter":"3f9","name":"Deaths","value":-1,"do":"add"}}]}}},
      {"id":"fb_3f9_reset","label":"Reset Deaths","size":[1,1],"tile":{"kind":"button","style":{"label":"Deaths","badge":"RESET"},
        "triggers":{"down":[{"action":"firebot.counter","v":1,"settings":{"counter":"3f9","name":"Deaths","value":0,"do":"set"}}]}}},
      {"id":"fb_3f9_show","label":"Show Deaths","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"{firebot.counter.3f9.value}","badge":"Deaths"}}}])"));
    EXPECT_EQ(b.rows[2]["items"][0], Json::parse(R"({"id":"fb_timer_t_1","label":"Socials","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Socials","icon":"power"},
      "triggers":{"down":[{"action":"firebot.timer","v":1,"settings":{"timer":"T-1","name":"Socials","do":"toggle"}}]},
      "feedback":[{"when":"firebot.timer.t_1.on","set":{"on":true,"bg":"#3DE0A0"}}]}})"));
    EXPECT_EQ(b.rows[3]["items"], Json::parse(R"([
      {"id":"fb_queue_q1_pause","label":"Pause or resume Sounds","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Sounds","badge":"PAUSE"},
        "triggers":{"down":[{"action":"firebot.queue","v":1,"settings":{"queue":"q1","name":"Sounds","do":"toggle"}}]},
        "feedback":[{"when":"firebot.queue.q1.paused","set":{"on":true,"bg":"#F59E0B"}}]}},
      {"id":"fb_queue_q1_clear","label":"Clear Sounds","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Sounds","badge":"CLEAR"},
        "triggers":{"down":[{"action":"firebot.queue","v":1,"settings":{"queue":"q1","name":"Sounds","do":"clear"}}]}}},
      {"id":"fb_queue_q1_waiting","label":"Show what waits in Sounds","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"{firebot.queue.q1.waiting} waiting","badge":"Sounds"}}}])"));

    // Closed: the list rows stay (as given) but no variables row.
    f.set("firebot.connected", false);
    // With the lists still filled, the queue row is now last, where fb_vars followed it before.
    EXPECT_EQ(ids_of(build(f).rows).back(), "fb_queue_q1");
}

TEST(FirebotGroup, QueueRowNames) {
    // Each pair is a queue's name and its row's name. " queue" is added unless the name already
    // ends in that word, in any case: "QUEUE" stays, "Queues" gets it, and an empty name leaves
    // the bare suffix with its space. In "ÉQUEUE" the É counts as a word break.
    const std::pair<std::string, std::string> cases[] = {
        {"Sounds", "Sounds queue"}, {"Alerts Queue", "Alerts Queue"}, {"QUEUE", "QUEUE"},
        {"", " queue"},             {"Queues", "Queues queue"},       {"ÉQUEUE", "ÉQUEUE"},
    };
    for (const auto& [name, row] : cases) {
        LibraryFixture f;
        f.lists.firebot.queues = {{"q", name, false, 0}};
        // The connection is never set here, yet the queue's row comes first.
        EXPECT_EQ(build(f).rows[0]["name"], row) << name;
    }
}

TEST(FirebotGroup, PresetArguments) {
    LibraryFixture f;
    f.lists.firebot.presets = {{"P 1", "Plain", {}}, {"p2", "Shout", {"user", "text"}}};
    GroupBody b = build(f);
    const Json& items = b.rows[0]["items"];
    EXPECT_EQ(items[0], Json::parse(R"({"id":"fb_preset_p_1","label":"Plain","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Plain","icon":"bolt"},
      "triggers":{"down":[{"action":"firebot.preset","v":1,"settings":{"preset":"P 1","name":"Plain","args":{}}}]}}})"));
    // Each argument name becomes a key with empty text; a preset without arguments has an empty
    // object, as in the item above.
    EXPECT_EQ(items[1]["tile"]["triggers"]["down"][0]["settings"]["args"], Json::parse(R"({"user":"","text":""})"));
    EXPECT_EQ(items[1]["setup"], true);
}
