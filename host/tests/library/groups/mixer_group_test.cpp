// The Mixer group against its tables: the channel and output rows of an
// engine that said nothing, names, icons, hues, hidden flags and the output
// count.
#include <gtest/gtest.h>

#include "library/groups/mixer.hpp"
#include "support/library_fixture.hpp"
#include "support/json_text.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Takes a fresh persona snapshot from the fixture's tree on each call, so keys set before the call
// reach the row. `hw` is the hardware output count the row is built for, passed in directly and
// not read from the tree.
Json channel_row(const LibraryFixture& f, uint32_t n, uint32_t hw) {
    PersonaSnapshot p = persona_snapshot(f.tree);
    return mixer_channel_items_build(n, hw, p, f.tree);
}

}  // namespace

TEST(MixerGroup, ChannelRowOfASilentEngineIsTheTable) {
    LibraryFixture f;
    Json row = channel_row(f, 0, 3);
    Json expected_head = J(R"([
      {"id":"in_0_mute","label":"Mute","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Input 1","icon":"speaker"},"label_from":"mixer.ch.0.name",
        "triggers":{"down":[{"action":"morvik.mixer.toggle_mute","v":1,"settings":{"ch":0}}]},
        "feedback":[{"when":"mixer.ch.0.muted","set":{"on":true,"bg":"#EF4444","icon":"speaker_off"}}]}},
      {"id":"in_0_solo","label":"Solo","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Input 1","badge":"SOLO"},"label_from":"mixer.ch.0.name",
        "triggers":{"down":[{"action":"morvik.mixer.toggle_solo","v":1,"settings":{"ch":0}}]},
        "feedback":[{"when":"mixer.ch.0.soloed","set":{"on":true,"bg":"#F59E0B"}}]}},
      {"id":"in_0_volume","label":"Volume","size":[5,1],"tile":{"kind":"fader",
        "style":{"label":"Input 1","dir":"side"},"label_from":"mixer.ch.0.name","pickup":true,
        "value":{"read":"mixer.ch.0.volume","write":{"action":"morvik.mixer.set_volume","v":1,"settings":{"ch":0}}},
        "meter":{"read":"mixer.ch.0.peak_db","clip":"mixer.ch.0.clip"}}},
      {"id":"in_0_vol_up","label":"Volume up","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Input 1","icon":"vol_up"},"label_from":"mixer.ch.0.name",
        "triggers":{"down":[{"action":"morvik.mixer.nudge_volume","v":1,"settings":{"ch":0,"delta":0.055}}]}}},
      {"id":"in_0_vol_down","label":"Volume down","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Input 1","icon":"vol_down"},"label_from":"mixer.ch.0.name",
        "triggers":{"down":[{"action":"morvik.mixer.nudge_volume","v":1,"settings":{"ch":0,"delta":-0.055}}]}}}
    ])");
    // 14 is five fixed items, then one route for each of the three hardware outputs and the six
    // buses. ASSERT ends the test here on a wrong size, since the indexing below relies on it.
    ASSERT_EQ(row["items"].size(), 14u);
    EXPECT_EQ(row["id"], "in_0");
    EXPECT_EQ(row["name"], "Input 1");
    EXPECT_EQ(row["section"], "Inputs");
    EXPECT_EQ(row["hidden"], false);
    // Comparing item by item lets a failure name the index. The five fixed items fill 0 to 4, so
    // routes start at index 5.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(row["items"][i], expected_head[i]) << i;
    // The deltas are floating-point numbers, not 0 or text.
    EXPECT_TRUE(row["items"][4]["tile"]["triggers"]["down"][0]["settings"]["delta"].is_number_float());

    // The first route is compared whole, the others only in the fields that vary. Its label and
    // `label_from` follow the output, while the channel's name appears upper-cased as the badge.
    EXPECT_EQ(row["items"][5], J(R"({"id":"in_0_route_0","label":"To HW 1","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"HW 1","badge":"INPUT 1","hue":"#3DE0A0","group":"hw"},"label_from":"mixer.out.0.name",
        "triggers":{"down":[{"action":"morvik.mixer.toggle_route","v":1,"settings":{"ch":0,"out":0}}]},
        "feedback":[{"when":"mixer.route.0.0.on","set":{"on":true,"bg":"#3DE0A0"}}]}})"));

    struct Route {
        const char* label;
        const char* hue;
        const char* group;
    };
    // Listed in output order: indexes 0 to 2 are hardware, 3 to 8 are buses, and each run has its
    // own hues.
    const Route routes[] = {{"To HW 1", "#3DE0A0", "hw"},  {"To HW 2", "#F59E0B", "hw"},  {"To HW 3", "#EF4444", "hw"},
                            {"To Bus 1", "#22D3EE", "bus"}, {"To Bus 2", "#A855F7", "bus"}, {"To Bus 3", "#EC4899", "bus"},
                            {"To Bus 4", "#3B82F6", "bus"}, {"To Bus 5", "#A3E635", "bus"}, {"To Bus 6", "#2DD4BF", "bus"}};
    // `o` is the output index and also the offset past the five fixed items. For o = 3 the item is
    // items[8], its id is in_0_route_3 and its label "To Bus 1".
    for (size_t o = 0; o < 9; ++o) {
        const Json& item = row["items"][5 + o];
        EXPECT_EQ(item["id"], "in_0_route_" + std::to_string(o));
        EXPECT_EQ(item["label"], routes[o].label);
        EXPECT_EQ(item["tile"]["style"]["hue"], routes[o].hue);
        EXPECT_EQ(item["tile"]["style"]["group"], routes[o].group);
        EXPECT_EQ(item["tile"]["feedback"][0]["set"]["bg"], routes[o].hue);
        // An output with no icon key must leave "icon" out of the style altogether, not send it
        // empty.
        EXPECT_FALSE(item["tile"]["style"].contains("icon"));
    }
}

TEST(MixerGroup, OutputRowsAndTheirHuesFollowTheHardwareCount) {
    LibraryFixture f;
    PersonaSnapshot p = persona_snapshot(f.tree);
    // Unlike a channel row, an output row carries a hue of its own, has no solo or route items,
    // and its meter has no "clip" key.
    EXPECT_EQ(mixer_output_items_build(0, 3, p.hidden_outputs, f.tree), J(R"({"id":"out_0","name":"HW 1",
      "section":"Outputs","hue":"#3DE0A0","hidden":false,"items":[
      {"id":"out_0_mute","label":"Mute","size":[1,1],"tile":{"kind":"button","style":{"label":"HW 1","icon":"speaker"},
        "label_from":"mixer.out.0.name",
        "triggers":{"down":[{"action":"morvik.mixer.toggle_out_mute","v":1,"settings":{"out":0}}]},
        "feedback":[{"when":"mixer.out.0.muted","set":{"on":true,"bg":"#EF4444","icon":"speaker_off"}}]}},
      {"id":"out_0_volume","label":"Volume","size":[5,1],"tile":{"kind":"fader","style":{"label":"HW 1","dir":"side"},
        "label_from":"mixer.out.0.name","pickup":true,
        "value":{"read":"mixer.out.0.volume","write":{"action":"morvik.mixer.set_out_volume","v":1,"settings":{"out":0}}},
        "meter":{"read":"mixer.out.0.peak_db"}}},
      {"id":"out_0_vol_up","label":"Volume up","size":[1,1],"tile":{"kind":"button","style":{"label":"HW 1","icon":"vol_up"},
        "label_from":"mixer.out.0.name",
        "triggers":{"down":[{"action":"morvik.mixer.nudge_out_volume","v":1,"settings":{"out":0,"delta":0.055}}]}}},
      {"id":"out_0_vol_down","label":"Volume down","size":[1,1],"tile":{"kind":"button","style":{"label":"HW 1","icon":"vol_down"},
        "label_from":"mixer.out.0.name",
        "triggers":{"down":[{"action":"morvik.mixer.nudge_out_volume","v":1,"settings":{"out":0,"delta":-0.055}}]}}}]})"));

    struct Case {
        // The count comes first here, but the builder takes the output index first, so the call
        // below passes `c.m` before `c.hw`.
        uint32_t hw, m;
        const char* name;
        const char* hue;
    };
    // An index below the count is hardware, anything else a bus numbered from m - hw + 1: with 3
    // outputs, index 5 is "Bus 3". Hardware hues repeat after three, so with 6 outputs "HW 4" has
    // the hue of "HW 1" and "HW 6" that of "HW 3". Bus hues start over at the first bus whatever
    // the count, as {1, 1}, {2, 2} and {3, 3} show.
    const Case cases[] = {
        {3, 2, "HW 3", "#EF4444"}, {3, 3, "Bus 1", "#22D3EE"}, {3, 5, "Bus 3", "#EC4899"}, {3, 8, "Bus 6", "#2DD4BF"},
        {1, 1, "Bus 1", "#22D3EE"}, {2, 2, "Bus 1", "#22D3EE"}, {6, 3, "HW 4", "#3DE0A0"}, {6, 5, "HW 6", "#EF4444"},
        {6, 11, "Bus 6", "#2DD4BF"},
    };
    for (const Case& c : cases) {
        Json row = mixer_output_items_build(c.m, c.hw, {}, f.tree);
        EXPECT_EQ(row["name"], c.name) << c.hw << "/" << c.m;
        EXPECT_EQ(row["hue"], c.hue) << c.hw << "/" << c.m;
    }
}

TEST(MixerGroup, NamesSourcesIconsAndHiddenFlagsComeFromTheTree) {
    LibraryFixture f;
    f.set("mixer.ch.0.source", "mic");
    // Differs from channel 0 only in case. The source is matched exactly, so this channel must
    // keep the speaker icon.
    f.set("mixer.ch.1.source", "Mic");
    f.set("mixer.ch.2.name", "Mic 1");
    // A name that isn't text counts as no name, so the channel falls back to its default.
    f.set("mixer.ch.3.name", Json(5));
    // The literal is split because a hex escape takes every hex digit after it, and the "e" would
    // otherwise join \x9F. Upper-casing has to turn the one letter into "SS", which a byte-wise
    // conversion can't do.
    f.set("mixer.ch.4.name", "stra\xC3\x9F" "e");
    f.set("mixer.ch.1.visible", false);
    // Only a boolean false hides a row. The number 0 must not.
    f.set("mixer.ch.2.visible", Json(0));
    f.set("mixer.out.1.icon", "headphones");
    // "default" stands for no icon, so the route to this output must have no icon key.
    f.set("mixer.out.2.icon", "default");
    f.set("mixer.out.2.name", "Speakers");
    f.set("mixer.out.4.visible", false);
    // Empty text is still a name: the row keeps it and doesn't fall back to "Bus 3".
    f.set("mixer.out.5.name", "");

    Json ch0 = channel_row(f, 0, 3);
    EXPECT_EQ(ch0["items"][0]["tile"]["style"]["icon"], "mic");
    // The muted icon follows the source too: a mic channel switches to "mic_off" where a plain one
    // shows "speaker_off".
    EXPECT_EQ(ch0["items"][0]["tile"]["feedback"][0]["set"]["icon"], "mic_off");
    Json ch1 = channel_row(f, 1, 3);
    EXPECT_EQ(ch1["items"][0]["tile"]["style"]["icon"], "speaker");
    EXPECT_EQ(ch1["hidden"], true);
    Json ch2 = channel_row(f, 2, 3);
    EXPECT_EQ(ch2["hidden"], false);
    EXPECT_EQ(ch2["name"], "Mic 1");
    // Routes start at index 5, so items[6] goes to output 1 and items[7] to output 2. The icon
    // here belongs to the output, the badge to the channel.
    EXPECT_EQ(ch2["items"][6]["tile"]["style"]["badge"], "MIC 1");
    EXPECT_EQ(ch2["items"][6]["tile"]["style"]["icon"], "headphones");
    EXPECT_FALSE(ch2["items"][7]["tile"]["style"].contains("icon"));
    // A renamed output replaces "HW 3" in the label, but the id and the feedback key below keep
    // the plain indexes.
    EXPECT_EQ(ch2["items"][7]["label"], "To Speakers");
    EXPECT_EQ(ch2["items"][7]["id"], "in_2_route_2");
    EXPECT_EQ(ch2["items"][7]["tile"]["feedback"][0]["when"], "mixer.route.2.2.on");
    // Default names count from one, so channel 3 is "Input 4".
    EXPECT_EQ(channel_row(f, 3, 3)["name"], "Input 4");
    EXPECT_EQ(channel_row(f, 4, 3)["items"][5]["tile"]["style"]["badge"], "STRASSE");
    // Channels 5 and 6 have default names of their own instead of "Input 6" and "Input 7".
    EXPECT_EQ(channel_row(f, 5, 3)["items"][5]["tile"]["style"]["badge"], "DESKTOP");
    EXPECT_EQ(channel_row(f, 6, 3)["name"], "Communications");
    // Five fixed items and six buses plus the hardware count: 5 + 1 + 6 = 12 here, and 5 + 6 + 6 =
    // 17 below.
    EXPECT_EQ(channel_row(f, 0, 1)["items"].size(), 12u);
    EXPECT_EQ(channel_row(f, 0, 6)["items"].size(), 17u);

    // Taken after the keys above are set, so its hidden outputs include output 4. Output 3 has no
    // visible key and counts as shown.
    PersonaSnapshot p = persona_snapshot(f.tree);
    EXPECT_EQ(mixer_output_items_build(4, 3, p.hidden_outputs, f.tree)["hidden"], true);
    EXPECT_EQ(mixer_output_items_build(3, 3, p.hidden_outputs, f.tree)["hidden"], false);
    EXPECT_EQ(mixer_output_items_build(5, 3, p.hidden_outputs, f.tree)["name"], "");

    // The group: seven channel rows, then H + 6 output rows.
    PersonaPageSettings page;
    // No output count is set in the tree, and the nine output rows expected below mean three
    // hardware outputs. in_1 and out_4 are hidden yet still listed: hiding sets a flag on the row
    // and doesn't remove it.
    GroupBody body = mixer_group(f.inputs(p, page));
    EXPECT_EQ(body.note, "");
    EXPECT_EQ(ids_of(body.rows), (std::vector<std::string>{"in_0", "in_1", "in_2", "in_3", "in_4", "in_5", "in_6",
                                                            "out_0", "out_1", "out_2", "out_3", "out_4", "out_5",
                                                            "out_6", "out_7", "out_8"}));
}
