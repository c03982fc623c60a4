// The Lights group: the note with no light, the row of one entry item by
// item, the scene cap, slugged scene ids and Unicode names in labels and
// badges.
#include <gtest/gtest.h>

#include "library/groups/lights.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Makes a light with numbered scenes, each an id and a name: a count of two gives ("s0", "Scene
// 0") and ("s1", "Scene 1"). With the default of 0 a test sees the fixed items alone.
LightEntry entry(std::string id, std::string name, size_t scenes = 0) {
    LightEntry e;
    e.id = std::move(id);
    e.name = std::move(name);
    for (size_t i = 0; i < scenes; ++i) e.scenes.emplace_back("s" + std::to_string(i), "Scene " + std::to_string(i));
    return e;
}

}  // namespace

TEST(LightsGroup, NoLights) {
    LibraryFixture f;
    GroupBody b = f.group(&lights_group);
    EXPECT_EQ(b.note, "No lights added yet. Use the gear beside Lights to find the lights on your network.");
    EXPECT_TRUE(b.rows.empty());
}

TEST(LightsGroup, RowOfOneEntry) {
    // Built without a fixture, since the row needs the entry alone. Of the five items just the
    // power button has feedback. The fader has the name in its style and also a state key to take
    // its label from.
    Json row = light_items_build(entry("lamp1", "Desk"));
    EXPECT_EQ(row, Json::parse(R"({"id":"light_lamp1","name":"Desk","hidden":false,"items":[
      {"id":"light_lamp1_power","label":"Desk on or off","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Desk","icon":"power"},
        "triggers":{"down":[{"action":"light.power","v":1,"settings":{"light":"lamp1","name":"Desk","do":"toggle"}}]},
        "feedback":[{"when":"light.lamp1.on","set":{"on":true,"bg":"#F59E0B"}}]}},
      {"id":"light_lamp1_level","label":"Brightness","size":[5,1],"tile":{"kind":"fader",
        "style":{"label":"Desk","dir":"side","hue":"#F59E0B"},"label_from":"light.lamp1.name",
        "value":{"read":"light.lamp1.level","write":{"action":"light.level","v":1,"settings":{"light":"lamp1","name":"Desk"}}}}},
      {"id":"light_lamp1_warm","label":"Desk: warm white","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Warm white","bg":"#F59E0B","badge":"DESK"},
        "triggers":{"down":[{"action":"light.color","v":1,"settings":{"light":"lamp1","name":"Desk","mode":"white","kelvin":2700}}]}}},
      {"id":"light_lamp1_daylight","label":"Desk: daylight","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Daylight","bg":"#E4E4E7","badge":"DESK"},
        "triggers":{"down":[{"action":"light.color","v":1,"settings":{"light":"lamp1","name":"Desk","mode":"white","kelvin":6500}}]}}},
      {"id":"light_lamp1_color","label":"Desk: purple","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Purple","bg":"#8B5CF6","badge":"DESK"},
        "triggers":{"down":[{"action":"light.color","v":1,"settings":{"light":"lamp1","name":"Desk","mode":"color","color":"#8B5CF6"}}]}}}
    ]})"));
}

TEST(LightsGroup, ScenesAndNames) {
    LightEntry e = entry("hue1_g1", "Straße", 61);
    // Id and name differ here, so the checks can tell which is used where: the item id takes the
    // slug of the scene's id, relax_mode, while settings keep "Relax Mode" as it is.
    e.scenes[0] = {"Relax Mode", "Relax"};
    Json row = light_items_build(e);
    const Json& items = row["items"];
    // Fatal, since the indexes up to 64 below go through a const Json, whose operator[] does not
    // check array bounds.
    ASSERT_EQ(items.size(), 65u);  // five, then 60 of 61 scenes
    EXPECT_EQ(items[2]["tile"]["style"]["badge"], "STRASSE");
    EXPECT_EQ(items[2]["label"], "Straße: warm white");
    EXPECT_EQ(items[5]["id"], "light_hue1_g1_scene_relax_mode");
    EXPECT_EQ(items[5]["tile"]["triggers"]["down"][0]["settings"],
              Json::parse(R"({"light":"hue1_g1","name":"Straße","scene":"Relax Mode","scene_name":"Relax"})"));
    // Scene i sits at index 5 + i, so 64 is scene 59, and the last one, "Scene 60", is left out.
    EXPECT_EQ(items[64]["label"], "Scene 59");

    LibraryFixture f;
    // Five lights over the cap of 200 rows. Their ids differ while the name is shared, and leaving
    // lights out gives no note.
    for (int i = 0; i < 205; ++i) f.lists.lights.push_back(entry("l" + std::to_string(i), "L"));
    GroupBody b = f.group(&lights_group);
    EXPECT_EQ(b.rows.size(), 200u);
    EXPECT_EQ(b.note, "");
}
