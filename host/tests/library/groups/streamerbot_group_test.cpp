// The Streamer.bot group: bucket order, disabled actions, the setup row and
// the three notes.
#include <gtest/gtest.h>

#include "deck/deck_names.hpp"

#include "library/groups/streamerbot.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

GroupBody build(const LibraryFixture& f) { return f.group(&streamerbot_group); }

const std::string kNotConnected =
    "Streamer.bot isn't connected. Open Streamer.bot, or check its setup with the gear beside Streamer.bot. Your "
    "actions appear here once it is.";

}  // namespace

TEST(StreamerbotGroup, NotesFollowConnectionAndTheWholeList) {
    LibraryFixture f;
    GroupBody closed = build(f);
    EXPECT_EQ(closed.note, kNotConnected);
    EXPECT_EQ(ids_of(closed.rows), std::vector<std::string>{"sb_any"});
    EXPECT_EQ(closed.rows[0]["items"], Json::parse(R"([{"id":"sb_run","label":"Run an action","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Run an action","icon":"bolt"},
      "triggers":{"down":[{"action":"streamerbot.run","v":1,"settings":{"action":"","name":""}}]}},"setup":true}])"));

    f.set("streamerbot.connected", "true");  // not the boolean
    EXPECT_EQ(build(f).note, kNotConnected);
    f.set("streamerbot.connected", true);
    EXPECT_EQ(build(f).note, "Streamer.bot has no actions yet. Make one there, and it appears here.");

    // Every action disabled: no note and no action row.
    f.lists.streamerbot = {{"a1", "Hidden", "", false}};
    GroupBody off = build(f);
    EXPECT_EQ(off.note, "");
    EXPECT_EQ(ids_of(off.rows), std::vector<std::string>{"sb_any"});
}

TEST(StreamerbotGroup, BucketsPutActionsFirstThenLowerCasedNamesKeepingTies) {
    LibraryFixture f;
    f.set("streamerbot.connected", true);
    f.lists.streamerbot = {
        {"b-1", "Beta one", "beta", true}, {"x", "Off", "Zed", false},     {"a-1", "Alpha one", "Alpha", true},
        {"n-1", "Loose", "", true},         {"g-1", "In Actions", "Actions", true},
        {"c-1", "lower actions", "actions", true}, {"b-2", "Beta two", "beta", true},
        {"B-3", "Beta caps", "BETA", true}, {"q-1", "Bell", "\x07 \x1b", true},
    };
    GroupBody b = build(f);
    // Groups whose names give one slug get a row id each; the name that is
    // its own slug keeps it.
    EXPECT_EQ(ids_of(b.rows),
              (std::vector<std::string>{"sb_group_" + key_segment("Actions", true), "sb_group_actions", "sb_group_alpha",
                                        "sb_group_beta", "sb_group_" + key_segment("BETA", true), "sb_any"}));
    std::vector<std::string> names;
    for (const Json& r : b.rows) names.push_back(r["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Actions", "actions", "Alpha", "beta", "BETA", "Any action by name"}));
    // Ungrouped actions (a group whose name shows nothing among them) and
    // the group "Actions" share one row, in list order.
    EXPECT_EQ(ids_of(b.rows[0]["items"]), (std::vector<std::string>{"sb_n_1", "sb_g_1", "sb_q_1"}));
    EXPECT_EQ(ids_of(b.rows[3]["items"]), (std::vector<std::string>{"sb_b_1", "sb_b_2"}));
    EXPECT_EQ(b.rows[2]["items"][0], Json::parse(R"({"id":"sb_a_1","label":"Alpha one","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Alpha one","icon":"bolt"},
      "triggers":{"down":[{"action":"streamerbot.run","v":1,"settings":{"action":"a-1","name":"Alpha one"}}]}}})"));
    for (const Json& r : b.rows)
        for (const Json& it : r["items"]) EXPECT_EQ(it.contains("setup"), it["id"] == "sb_run") << it["id"];
}

// Long names: an item shows its action's first 64 characters and names the
// action whole beside its id; a name longer than the run verb sends is left
// out, the id alone finding the action. A long group's row shows its first
// 64 characters, and two long groups sharing them keep a row each.
TEST(StreamerbotGroup, LongNamesShowCutAndRunWhole) {
    const std::string head = "Action " + std::string(70, 'a');
    const std::string group = "Group " + std::string(70, 'g');
    LibraryFixture f;
    f.set("streamerbot.connected", true);
    f.lists.streamerbot = {{"a-1", head + " one", group + " one", true},
                           {"a-2", head + std::string(300, 'z'), group + " two", true}};
    GroupBody b = build(f);
    ASSERT_EQ(b.rows.size(), 3u);
    EXPECT_NE(b.rows[0]["id"], b.rows[1]["id"]);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(b.rows[i]["name"], group.substr(0, 64));
        const Json& item = b.rows[i]["items"].at(0);
        EXPECT_EQ(item["label"], head.substr(0, 64));
        EXPECT_EQ(item["tile"]["style"]["label"], head.substr(0, 64));
    }
    EXPECT_EQ(b.rows[0]["items"][0]["tile"]["triggers"]["down"][0]["settings"],
              (Json{{"action", "a-1"}, {"name", head + " one"}}));
    EXPECT_EQ(b.rows[1]["items"][0]["tile"]["triggers"]["down"][0]["settings"], (Json{{"action", "a-2"}}));
}
