// The Mackie Control group: its fixed rows written out from the button
// tables, and the note that only a DAW talking to the surface clears.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "library/groups/mcu.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Builds the group alone, before the pass over the whole document that the last test looks at. The
// other tests compare these raw rows, so their expected tiles have no "from" and the bank buttons
// no icon.
GroupBody build_mcu(const LibraryFixture& f) { return f.group(&mcu_group); }

// Expected item of one transport button. The name goes into the item id, the button setting and
// the LED key, so "play" gives mcu_play and mcu.led.play. Without lit the tile has no feedback key
// at all, and the exact comparison of rows holds the group to that.
Json transport(const char* name, const char* label, const char* icon, const char* lit = nullptr) {
    // In nlohmann's brace lists, a list of pairs that each start with a string becomes an object.
    // The extra braces around the action make "down" an array holding one object.
    Json tile = {{"kind", "button"},
                 {"style", {{"label", label}, {"icon", icon}}},
                 {"triggers", {{"down", {{{"action", "mcu.button"}, {"v", 1}, {"settings", {{"button", name}}}}}}}}};
    if (lit) tile["feedback"] = {{{"when", std::string("mcu.led.") + name}, {"set", {{"on", true}, {"bg", lit}}}}};
    return {{"id", std::string("mcu_") + name}, {"label", label}, {"size", {1, 1}}, {"tile", tile}};
}

// Like transport, but with neither an icon nor feedback: either one turning up in the group makes
// the row comparison fail.
Json bank(const char* name, const char* label) {
    return {{"id", std::string("mcu_") + name},
            {"label", label},
            {"size", {1, 1}},
            {"tile",
             {{"kind", "button"},
              {"style", {{"label", label}}},
              {"triggers", {{"down", {{{"action", "mcu.button"}, {"v", 1}, {"settings", {{"button", name}}}}}}}}}}};
}

}  // namespace

TEST(McuGroup, TransportAndBanksAsTheTablesHaveThem) {
    LibraryFixture f;
    GroupBody b = build_mcu(f);
    // Transport, banks and eight strips. Fatal, as the rows are indexed next.
    ASSERT_EQ(b.rows.size(), 10u);
    EXPECT_EQ(b.rows[0], (Json{{"id", "mcu_transport"},
                               {"name", "Transport"},
                               {"hidden", false},
                               {"items",
                                {transport("play", "Play", "play_pause", "#3DE0A0"),
                                 transport("stop", "Stop", "power"),
                                 transport("record", "Record", "record", "#EF4444"),
                                 transport("rewind", "Rewind", "previous"),
                                 transport("fast_forward", "Fast forward", "next"),
                                 transport("cycle", "Cycle", "repeat", "#F59E0B"),
                                 transport("click", "Click", "music", "#F59E0B"),
                                 transport("marker", "Marker", "bolt"), transport("undo", "Undo", "bolt"),
                                 transport("save", "Save", "bolt")}}}));
    EXPECT_EQ(b.rows[1], (Json{{"id", "mcu_banks"},
                               {"name", "Banks"},
                               {"hidden", false},
                               {"items",
                                {bank("bank_left", "Bank left"), bank("bank_right", "Bank right"),
                                 bank("channel_left", "Channel left"), bank("channel_right", "Channel right"),
                                 bank("flip", "Flip")}}}));
}

TEST(McuGroup, EightStripsOfAFaderAndFourButtons) {
    LibraryFixture f;
    GroupBody b = build_mcu(f);
    // Strip 3 is at index 4, since two rows stand before strip 1. The arm button goes by rec in
    // its id, setting and state key, while its face says R.
    EXPECT_EQ(b.rows[4], Json::parse(R"({"id":"mcu_strip_3","name":"Strip 3","hidden":false,"items":[
      {"id":"mcu_fader_3","label":"Strip 3 fader","size":[5,1],"tile":{"kind":"fader",
        "style":{"label":"Strip 3","dir":"side"},"label_from":"mcu.ch.3.name",
        "value":{"read":"mcu.ch.3.fader","write":{"action":"mcu.fader","v":1,"settings":{"ch":3}}}}},
      {"id":"mcu_mute_3","label":"Strip 3 mute","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"M","badge":"STRIP 3"},
        "triggers":{"down":[{"action":"mcu.button","v":1,"settings":{"button":"mute","ch":3}}]},
        "feedback":[{"when":"mcu.ch.3.mute","set":{"on":true,"bg":"#EF4444"}}]}},
      {"id":"mcu_solo_3","label":"Strip 3 solo","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"S","badge":"STRIP 3"},
        "triggers":{"down":[{"action":"mcu.button","v":1,"settings":{"button":"solo","ch":3}}]},
        "feedback":[{"when":"mcu.ch.3.solo","set":{"on":true,"bg":"#F59E0B"}}]}},
      {"id":"mcu_rec_3","label":"Strip 3 arm","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"R","badge":"STRIP 3"},
        "triggers":{"down":[{"action":"mcu.button","v":1,"settings":{"button":"rec","ch":3}}]},
        "feedback":[{"when":"mcu.ch.3.rec","set":{"on":true,"bg":"#EF4444"}}]}},
      {"id":"mcu_select_3","label":"Strip 3 select","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Select","badge":"STRIP 3"},
        "triggers":{"down":[{"action":"mcu.button","v":1,"settings":{"button":"select","ch":3}}]},
        "feedback":[{"when":"mcu.ch.3.select","set":{"on":true,"bg":"#3DE0A0"}}]}}]})"));
    size_t items = 0;
    for (const Json& r : b.rows) items += r["items"].size();
    // Ten transport buttons, five bank buttons and eight strips of five items: 10 + 5 + 40.
    EXPECT_EQ(items, 55u);
    for (int n = 1; n <= 8; ++n) {
        // Strips count from 1, so strip n is row n + 1: strip 1 at index 2, strip 8 at index 9.
        const Json& row = b.rows[static_cast<size_t>(n + 1)];
        EXPECT_EQ(row["id"], fmt::format("mcu_strip_{}", n));
        EXPECT_EQ(row["name"], fmt::format("Strip {}", n));
        EXPECT_EQ(ids_of(row["items"]),
                  (std::vector<std::string>{fmt::format("mcu_fader_{}", n), fmt::format("mcu_mute_{}", n),
                                            fmt::format("mcu_solo_{}", n), fmt::format("mcu_rec_{}", n),
                                            fmt::format("mcu_select_{}", n)}));
        EXPECT_EQ(row["items"][0]["tile"]["value"]["write"]["settings"]["ch"], n);
        EXPECT_EQ(row["items"][0]["tile"]["value"]["read"], fmt::format("mcu.ch.{}.fader", n));
        EXPECT_EQ(row["items"][0]["tile"]["label_from"], fmt::format("mcu.ch.{}.name", n));
    }
}

TEST(McuGroup, OnlyADawOnlineClearsTheNoteAndTheRowsNeverChange) {
    const std::string note =
        "Your DAW isn't talking to Morvik Deck yet. Add a Mackie Control surface in your DAW on Morvik Deck's port: "
        "the gear beside Mackie Control says how.";
    // The rows with no state set, which each case below has to give again.
    const Json rows = build_mcu(LibraryFixture{}).rows;
    // Only the boolean true clears the note; false, the number 1 and the string "true" leave it.
    // "(absent)" is a marker and not a value to set: for it the key stays unset.
    for (auto [value, want] : std::vector<std::pair<Json, std::string>>{
             {Json("(absent)"), note}, {false, note}, {1, note}, {"true", note}, {true, ""}}) {
        // A new fixture per case, so a value set for one cannot reach the next.
        LibraryFixture f;
        if (value != "(absent)") f.set("mcu.online", value);
        GroupBody b = build_mcu(f);
        EXPECT_EQ(b.note, want) << value;
        EXPECT_EQ(b.rows, rows) << value;
    }
}

TEST(McuGroup, InTheDocumentTheFinalPassGivesBankButtonsTheGroupIcon) {
    LibraryFixture f;
    f.set("mcu.online", true);
    // The built document has this group under the id mackie, though its rows and items start with
    // mcu_.
    const Json mackie = by_id(f.build()["groups"], "mackie");
    ASSERT_TRUE(mackie.is_object());
    EXPECT_EQ(mackie["note"], "");
    EXPECT_EQ(mackie["rows"].size(), 10u);
    const Json flip = by_id(mackie["rows"][1]["items"], "mcu_flip");
    EXPECT_EQ(flip["tile"]["from"], "mackie");
    // The builder gave flip no icon, as the banks row above shows, so this one is added later;
    // just its presence is checked. The fader has to stay without one.
    EXPECT_TRUE(flip["tile"]["style"].contains("icon"));
    EXPECT_FALSE(by_id(mackie["rows"][2]["items"], "mcu_fader_1")["tile"]["style"].contains("icon"));
}
