// The Twitch group: no rows unless "twitch.connected" is true, then its four
// fixed rows with their settings and lights.
#include <gtest/gtest.h>

#include "library/groups/twitch.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// The tests below build the group through this helper, so they differ only in the keys they set on
// the fixture beforehand.
GroupBody build_twitch(const LibraryFixture& f) { return f.group(&twitch_group); }

// The key has to be the JSON boolean true. The number 1 and the text "true" are refused like
// false: they give the sign-in note and an empty array of rows, where the TeamSpeak group would
// still offer its row.
TEST(TwitchGroup, OnlyATrueConnectedKeyOffersRows) {
    for (Json v : {Json(false), Json(1), Json("true")}) {
        LibraryFixture f;
        f.set("twitch.connected", v);
        GroupBody b = build_twitch(f);
        EXPECT_EQ(b.note, "Twitch isn't signed in. Use the gear beside Twitch to sign in.") << v;
        EXPECT_EQ(b.rows, Json::array()) << v;
    }
    // The loop above sets the key in each round, so a missing key needs a fixture that was never
    // given one.
    LibraryFixture absent;
    EXPECT_EQ(build_twitch(absent).rows, Json::array());
}

// Checks the ids and sizes of the rows first, then two items in full, then the lights of the whole
// group. The positions used below, such as rows[1] for chat, rest on the row order checked first.
TEST(TwitchGroup, FixedRowsItemsAndLights) {
    LibraryFixture f;
    f.set("twitch.connected", true);
    GroupBody b = build_twitch(f);
    EXPECT_EQ(b.note, "");
    // The id twitch_chat appears twice in this group, as a row here and as an item of the first
    // row, so an id is unique within its level and not across both.
    EXPECT_EQ(ids_of(b.rows), (std::vector<std::string>{"twitch_stream", "twitch_chat", "twitch_polls", "twitch_raids"}));
    EXPECT_EQ(ids_of(b.rows[0]["items"]), (std::vector<std::string>{"twitch_marker", "twitch_clip", "twitch_chat",
                                                                      "twitch_ad", "twitch_title", "twitch_category"}));
    EXPECT_EQ(b.rows[1]["items"].size(), 7u);
    EXPECT_EQ(b.rows[2]["items"].size(), 7u);
    EXPECT_EQ(ids_of(b.rows[3]["items"]),
              (std::vector<std::string>{"twitch_raid", "twitch_raid_cancel", "twitch_shoutout"}));
    for (const Json& r : b.rows) EXPECT_FALSE(r.contains("section")) << r["id"];

    // The description is sent as a member holding empty text and is not left out, so the action
    // receives the setting even before a user fills it in.
    EXPECT_EQ(b.rows[0]["items"][0], Json::parse(R"({"id":"twitch_marker","label":"Marker","size":[1,1],
        "tile":{"kind":"button","style":{"label":"Marker","icon":"bolt"},
        "triggers":{"down":[{"action":"twitch.marker","v":1,"settings":{"description":""}}]},
        "feedback":[{"when":"twitch.live","set":{"on":true,"bg":"#A855F7"}}]}})"));
    EXPECT_EQ(b.rows[1]["items"][1], Json::parse(R"({"id":"twitch_chat_slow","label":"Slow mode","size":[1,1],
        "tile":{"kind":"button","style":{"label":"Slow mode","icon":"text"},
        "triggers":{"down":[{"action":"twitch.chat_mode","v":1,"settings":{"mode":"slow","do":"toggle","seconds":30}}]},
        "feedback":[{"when":"twitch.chat.slow","set":{"on":true,"bg":"#A855F7"}}]}})"));

    // Who lights on what; the rest have no feedback member at all.
    std::map<std::string, std::string> lit;
    int unlit = 0;
    for (const Json& r : b.rows)
        for (const Json& it : r["items"]) {
            // Collects item id to light key from the first feedback entry. An item without the
            // member is counted instead, which tells a missing feedback from an empty one.
            if (it["tile"].contains("feedback")) lit[it["id"]] = it["tile"]["feedback"][0]["when"];
            else ++unlit;
        }
    // The rows hold 6, 7, 7 and 3 items, 23 together. With 11 unlit, the map below has to name the
    // other 12.
    EXPECT_EQ(unlit, 11);
    EXPECT_EQ(lit, (std::map<std::string, std::string>{
                       {"twitch_marker", "twitch.live"},
                       {"twitch_clip", "twitch.live"},
                       {"twitch_chat_follower", "twitch.chat.follower"},
                       {"twitch_chat_slow", "twitch.chat.slow"},
                       {"twitch_chat_subscriber", "twitch.chat.subscriber"},
                       {"twitch_chat_emote", "twitch.chat.emote"},
                       {"twitch_chat_unique", "twitch.chat.unique"},
                       {"twitch_shield", "twitch.shield"},
                       {"twitch_poll", "twitch.poll.active"},
                       {"twitch_poll_end", "twitch.poll.active"},
                       {"twitch_prediction", "twitch.prediction.active"},
                       {"twitch_prediction_lock", "twitch.prediction.locked"},
                   }));
    // Settings of the fifth item in the polls row: the outcome to win travels as a number, not as
    // text.
    EXPECT_EQ(b.rows[2]["items"][4]["tile"]["triggers"]["down"][0]["settings"],
              Json::parse(R"({"do":"win","outcome":1})"));
}

}  // namespace
