// The REAPER group: the transport only while connected, a row per track
// (not the master, at most 100), and the note.
#include <gtest/gtest.h>

#include "library/groups/reaper.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Checks the rows and note reaper_group makes from the reaper.connected key and the fixture's
// track list. The two are varied apart: the key alone decides the transport row and the note,
// while the track rows come from the list even when the key does not say connected. This is the
// whole note expected whenever the value is anything but the boolean true.
const std::string kNote =
    "REAPER isn't connected. Open it, or check its setup with the gear beside REAPER. Its transport and tracks "
    "appear here once it is.";

}  // namespace

TEST(ReaperGroup, ConnectionDecidesTransportAndNote) {
    struct Case {
        // Held as Json and not bool so that a case can store the number 1, which must not count as
        // connected.
        Json connected;
        std::vector<ReaperTrack> tracks;
        std::vector<std::string> rows;
        std::string note;
    };
    // Track 0 gets no row. The others keep the list's order and are named by track number, so 5
    // stands before 2 in the last case.
    const std::vector<Case> cases = {
        {false, {}, {}, kNote},
        {1, {{"MASTER", 0}, {"Vox", 2}}, {"reaper_track_2"}, kNote},  // the list stays while not connected
        {true, {{"MASTER", 0}}, {"reaper_transport"}, ""},
        {true, {{"Gtr", 5}, {"Vox", 2}}, {"reaper_transport", "reaper_track_5", "reaper_track_2"}, ""},
    };
    for (const Case& c : cases) {
        LibraryFixture f;
        f.set("reaper.connected", c.connected);
        f.lists.reaper = c.tracks;
        GroupBody b = f.group(reaper_group);
        EXPECT_EQ(ids_of(b.rows), c.rows) << c.connected;
        EXPECT_EQ(b.note, c.note);
    }
}

TEST(ReaperGroup, TransportAndTrackItems) {
    LibraryFixture f;
    f.set("reaper.connected", true);
    f.lists.reaper = {{"Drums", 12}};
    GroupBody b = f.group(reaper_group);
    const Json& transport = b.rows[0]["items"];
    ASSERT_EQ(transport.size(), 5u);
    EXPECT_EQ(transport[4]["id"], "reaper_click");
    // The command travels as text, so a number here would not compare equal.
    EXPECT_EQ(transport[4]["tile"]["triggers"]["down"][0]["settings"], (Json{{"command", "40364"}}));
    EXPECT_FALSE(transport[1]["tile"].contains("feedback"));  // stop
    // Item ids use the short form reaper_t12, while state keys spell out reaper.track.12. The
    // settings carry the track as a number.
    EXPECT_EQ(b.rows[1], Json::parse(R"({"id":"reaper_track_12","name":"Drums","hidden":false,"items":[
      {"id":"reaper_t12_mute","label":"Mute Drums","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Drums","badge":"MUTE"},
        "triggers":{"down":[{"action":"reaper.track","v":1,"settings":{"track":12,"do":"mute","name":"Drums"}}]},
        "feedback":[{"when":"reaper.track.12.muted","set":{"on":true,"bg":"#EF4444"}}]}},
      {"id":"reaper_t12_solo","label":"Solo Drums","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Drums","badge":"SOLO"},
        "triggers":{"down":[{"action":"reaper.track","v":1,"settings":{"track":12,"do":"solo","name":"Drums"}}]},
        "feedback":[{"when":"reaper.track.12.soloed","set":{"on":true,"bg":"#F59E0B"}}]}},
      {"id":"reaper_t12_arm","label":"Arm Drums","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Drums","badge":"ARM"},
        "triggers":{"down":[{"action":"reaper.track","v":1,"settings":{"track":12,"do":"arm","name":"Drums"}}]},
        "feedback":[{"when":"reaper.track.12.armed","set":{"on":true,"bg":"#EF4444"}}]}}]})"));
}

TEST(ReaperGroup, AtMostAHundredTrackRows) {
    LibraryFixture f;
    // The master leads the list but uses up none of the hundred: the last row is track 100, not
    // 99. The connected key is left unset, so no transport row adds to the count.
    f.lists.reaper.push_back({"MASTER", 0});
    for (uint64_t n = 1; n <= 150; ++n) f.lists.reaper.push_back({"T", n});
    GroupBody b = f.group(reaper_group);
    ASSERT_EQ(b.rows.size(), 100u);
    EXPECT_EQ(b.rows.back()["id"], "reaper_track_100");
}
