// Named state entries: the matcher's rules, name order, the buttons made from
// them and the statistics read-outs.
#include <gtest/gtest.h>

#include "library/state_names.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

// Fills a fixture's state tree and checks what is read from keys made of a prefix, an id and
// ".name". One entry is matched first, then state_name_pairs gathers those of a prefix, and
// lib_items_from_state_names turns them into buttons. The id, which may be empty or contain dots,
// goes into the button's id and its light's key, while the name becomes the label and the setting.
// The statistics read-outs are built from a fixed row list instead.
TEST(StateNames, MatcherTakesOnlyTextNameEntriesOfThePrefix) {
    LibraryFixture f;
    f.set("webcam.cam_1.name", "Studio Cam");
    f.set("webcam.cam_1.zoom", Json(3));
    f.set("webcam.cam_2.name", Json(5));
    f.set("webcam.cam_3.name", Json(nullptr));
    f.set("obs.profile..name", "Empty id");
    f.set("obs.profile.a.b.name", "Dotted");
    // After the prefix "obs.profile." just "name" is left, without the dot that ".name" needs, so
    // this is no entry.
    f.set("obs.profile.name", "No dot");
    struct Case {
        const char* prefix;
        const char* key;
        std::optional<std::pair<std::string, std::string>> pair;
    };
    const Case cases[] = {
        {"webcam.", "webcam.cam_1.name", std::pair<std::string, std::string>{"cam_1", "Studio Cam"}},
        {"webcam.", "webcam.cam_1.zoom", std::nullopt},
        {"webcam.", "webcam.cam_2.name", std::nullopt},
        {"webcam.", "webcam.cam_3.name", std::nullopt},
        {"webcam.", "webcam.gone.name", std::nullopt},
        {"obs.profile.", "obs.profile..name", std::pair<std::string, std::string>{"", "Empty id"}},
        {"obs.profile.", "obs.profile.a.b.name", std::pair<std::string, std::string>{"a.b", "Dotted"}},
        {"obs.profile.", "obs.profile.name", std::nullopt},
        {"obs.scene.", "obs.profile.a.b.name", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = lib_state_name_entry(c.prefix, f.tree, c.key);
        // Once both sides agree on having a value, the check on got also guards the reads of
        // c.pair.
        ASSERT_EQ(got.has_value(), c.pair.has_value()) << c.key;
        if (got) {
            EXPECT_EQ(got->id, c.pair->first) << c.key;
            EXPECT_EQ(got->name, c.pair->second) << c.key;
        }
    }
    auto pairs = state_name_pairs(f.tree, "obs.profile.");
    ASSERT_EQ(pairs.size(), 2u);
    // The pairs come in key order, not name order: "Dotted" would sort before "Empty id", yet the
    // empty id is first. Sorting by name happens when the buttons are made.
    EXPECT_EQ(pairs[0].id, "");
    EXPECT_EQ(pairs[1].id, "a.b");
}

TEST(StateNames, ButtonsComeInNameOrderWithTheirSettingAndLight) {
    LibraryFixture f;
    // The ids run against the names, so sorting by id would put x before y and fail.
    f.set("obs.transition.z.name", "beta");
    f.set("obs.transition.y.name", "Alpha");
    f.set("obs.transition.x.name", "alpha 2");
    f.set("obs.transition.fade.name", "Fade");
    Json items = lib_items_from_state_names(f.tree, "obs.transition.", "obs_transition", "obs.transition",
                                            "transition", "bolt");
    EXPECT_EQ(ids_of(items), (std::vector<std::string>{"obs_transition_y", "obs_transition_x", "obs_transition_z",
                                                       "obs_transition_fade"}));
    EXPECT_EQ(items[3], Json::parse(R"({"id":"obs_transition_fade","label":"Fade","size":[1,1],"tile":{"kind":"button",
      "style":{"label":"Fade","icon":"bolt"},
      "triggers":{"down":[{"action":"obs.transition","v":1,"settings":{"transition":"Fade"}}]},
      "feedback":[{"when":"obs.transition.fade.on","set":{"on":true,"bg":"#3DE0A0"}}]}})"));
    // "Fade" < "alpha" byte by byte only before lowering: lowered, f > b.
    EXPECT_EQ(items[0]["label"], "Alpha");
}

// A read-out has no triggers, feedback or icon, so it cannot be pressed or lit; its braces hold
// the state key to show.
TEST(StateNames, StatsReadOutsHaveOnlyALabelTemplate) {
    Json items = stats_items_build(pc_stats_rows());
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(items[0], Json::parse(R"({"id":"pc_stats_cpu","label":"CPU load","size":[1,1],
      "tile":{"kind":"button","style":{"label":"CPU {stats.cpu}%"}}})"));
    EXPECT_EQ(items[8]["id"], "pc_stats_disk_free");
}
