// The Home Assistant group: the notes, the row order whatever the entity
// order, and the items of each kind of entity (labels, styles, "do" words,
// suffixes, lit or not).
#include <gtest/gtest.h>

#include "library/groups/homeassistant.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Tests set state keys and the entity list on the fixture, then build the group through this
// helper and compare its note and rows. After a change to the fixture a test has to build again,
// as Notes does for each of its states.
GroupBody build_homeassistant(const LibraryFixture& f) { return f.group(&homeassistant_group); }

const std::string kNotConnected =
    "Home Assistant isn't connected. Check its setup with the gear beside Home Assistant. Your lights and scenes "
    "appear here once it is.";

// Finds the row by id, not by position. A missing row is a non-fatal failure and gives a null
// Json, which a caller can still index as long as its copy is not const. A row with too few items
// makes at() throw, which ends the test.
Json item_of(const GroupBody& b, std::string_view row, size_t i) {
    for (const Json& r : b.rows)
        if (r["id"] == row) return r["items"].at(i);
    ADD_FAILURE() << "no row " << row;
    return Json();
}

}  // namespace

// Walks four states in one fixture, so each step builds on what the one before it set: no
// connection, connected with no entity, connected with an entity that has no row, and a flag of
// the wrong type.
TEST(HomeAssistantGroup, Notes) {
    LibraryFixture f;
    GroupBody closed = build_homeassistant(f);
    EXPECT_EQ(closed.note, kNotConnected);
    EXPECT_EQ(ids_of(closed.rows), std::vector<std::string>{"ha_any"});
    EXPECT_EQ(closed.rows[0]["items"], Json::parse(R"([{"id":"ha_service","label":"Call a service","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Call a service","icon":"bolt"},
      "triggers":{"down":[{"action":"ha.service","v":1,"settings":{"data":"","entity":"","service":""}}]}},"setup":true}])"));
    f.set("ha.connected", true);
    EXPECT_EQ(build_homeassistant(f).note, "Home Assistant has nothing a button can control or show yet.");
    // zone.home gets no row of its own, yet the note goes away: it depends on the entity list
    // being empty, not on the rows.
    f.lists.homeassistant = {{"zone.home", "Home"}};
    GroupBody outside = build_homeassistant(f);
    EXPECT_EQ(outside.note, "");
    EXPECT_EQ(ids_of(outside.rows), std::vector<std::string>{"ha_any"});
    // The string "true" does not count as connected, unlike the boolean set above. The light's row
    // still appears, so rows follow the list while this note follows the flag.
    f.set("ha.connected", "true");
    f.lists.homeassistant = {{"light.kitchen", "Kitchen"}};
    GroupBody stale = build_homeassistant(f);
    EXPECT_EQ(stale.note, kNotConnected);
    EXPECT_EQ(ids_of(stale.rows), (std::vector<std::string>{"ha_light", "ha_any"}));
}

TEST(HomeAssistantGroup, RowsAndItemsPerDomain) {
    LibraryFixture f;
    f.set("ha.connected", true);
    // The order here differs from that of the rows expected below. Sixteen entities give twelve
    // rows and ha_any: automation, button and input_button share ha_button, while sensor, weather
    // and binary_sensor share ha_sensor, their items in list order.
    f.lists.homeassistant = {
        {"sensor.outside_temp", "Outside"}, {"automation.night", "Night"}, {"climate.hall", "Hall"},
        {"media_player.den", "Den"},        {"button.bell", "Bell"},       {"light.kitchen", "Kitchen"},
        {"input_button.go", "Go"},          {"scene.movie", "Movie"},      {"lock.front", "Front"},
        {"cover.garage", "Garage"},         {"weather.home", "Straße"},    {"script.wake", "Wake"},
        {"fan.ceiling", "Fan"},             {"switch.plug", "Plug"},       {"input_boolean.guest", "Guest"},
        {"binary_sensor.door", "Door"},
    };
    GroupBody b = build_homeassistant(f);
    EXPECT_EQ(ids_of(b.rows), (std::vector<std::string>{"ha_light", "ha_switch", "ha_fan", "ha_input_boolean",
                                                          "ha_lock", "ha_cover", "ha_media_player", "ha_climate",
                                                          "ha_scene", "ha_script", "ha_button", "ha_sensor",
                                                          "ha_any"}));
    // The dot of light.kitchen turns into an underscore in the item id and in the feedback key,
    // while settings keep the entity id as it was given.
    EXPECT_EQ(item_of(b, "ha_light", 0), Json::parse(R"({"id":"ha_light_kitchen","label":"Kitchen","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Kitchen","icon":"power"},
      "triggers":{"down":[{"action":"ha.call","v":1,"settings":{"entity":"light.kitchen","name":"Kitchen","do":"toggle"}}]},
      "feedback":[{"when":"ha.entity.light_kitchen.on","set":{"on":true,"bg":"#F59E0B"}}]}})"));

    // One expected item: row and at find it, the rest is compared with it. The style is compared
    // whole, so an extra key fails too; lit says whether feedback exists, not what it holds.
    struct Case {
        const char* row;
        size_t at;
        const char* id;
        const char* label;
        Json style;
        const char* word;  // nullptr: no triggers
        bool lit;
    };
    // An item's label and its style label can differ: "Den: next" shows "Next" and carries the
    // name in its badge. Straße shows that upper-casing a badge may lengthen it, ß becoming SS.
    // The temperature of Hall has no trigger but is lit, so word and lit are independent.
    const std::vector<Case> cases = {
        {"ha_input_boolean", 0, "ha_input_boolean_guest", "Guest", {{"label", "Guest"}, {"icon", "check"}}, "toggle", true},
        {"ha_lock", 0, "ha_lock_front", "Front", {{"label", "Front"}, {"icon", "lock"}}, "toggle", true},
        {"ha_cover", 0, "ha_cover_garage", "Garage", {{"label", "Garage"}, {"icon", "launch"}}, "toggle", true},
        {"ha_media_player", 0, "ha_media_player_den", "Den", {{"label", "Den"}, {"icon", "play_pause"}}, "play_pause", true},
        {"ha_media_player", 1, "ha_media_player_den_next", "Den: next", {{"label", "Next"}, {"icon", "next"}, {"badge", "DEN"}}, "next", false},
        {"ha_media_player", 2, "ha_media_player_den_playing", "Den: now playing",
         {{"label", "{ha.entity.media_player_den.title}"}, {"badge", "DEN"}}, nullptr, false},
        {"ha_climate", 0, "ha_climate_hall", "Hall: temperature",
         {{"label", "{ha.entity.climate_hall.current}\u00b0"}, {"badge", "HALL"}}, nullptr, true},
        {"ha_climate", 1, "ha_climate_hall_warmer", "Hall: warmer", {{"label", "Warmer"}, {"badge", "HALL"}}, "warmer", false},
        {"ha_climate", 2, "ha_climate_hall_cooler", "Hall: cooler", {{"label", "Cooler"}, {"badge", "HALL"}}, "cooler", false},
        {"ha_scene", 0, "ha_scene_movie", "Movie", {{"label", "Movie"}, {"icon", "monitor"}}, "run", false},
        {"ha_script", 0, "ha_script_wake", "Wake", {{"label", "Wake"}, {"icon", "bolt"}}, "run", false},
        {"ha_button", 0, "ha_automation_night", "Trigger Night", {{"label", "Night"}, {"icon", "bolt"}}, "trigger", true},
        {"ha_button", 1, "ha_button_bell", "Bell", {{"label", "Bell"}, {"icon", "bolt"}}, "press", false},
        {"ha_button", 2, "ha_input_button_go", "Go", {{"label", "Go"}, {"icon", "bolt"}}, "press", false},
        {"ha_sensor", 0, "ha_sensor_outside_temp", "Outside",
         {{"label", "{ha.entity.sensor_outside_temp.state}"}, {"badge", "OUTSIDE"}}, nullptr, false},
        {"ha_sensor", 1, "ha_weather_home", "Straße", {{"label", "{ha.entity.weather_home.state}"}, {"badge", "STRASSE"}}, nullptr, false},
        {"ha_sensor", 2, "ha_binary_sensor_door", "Door", {{"label", "{ha.entity.binary_sensor_door.state}"}, {"badge", "DOOR"}}, nullptr, false},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message, as all cases share the lines below.
        SCOPED_TRACE(c.id);
        Json item = item_of(b, c.row, c.at);
        EXPECT_EQ(item["id"], c.id);
        EXPECT_EQ(item["label"], c.label);
        EXPECT_EQ(item["tile"]["style"], c.style);
        if (c.word) {
            EXPECT_EQ(item["tile"]["triggers"]["down"][0]["settings"]["do"], c.word);
            EXPECT_EQ(item["tile"]["triggers"]["down"][0]["action"], "ha.call");
        } else {
            EXPECT_FALSE(item["tile"].contains("triggers"));
        }
        // Checked both ways: an item that is not lit must have no feedback key at all.
        EXPECT_EQ(item["tile"].contains("feedback"), c.lit);
    }
}
