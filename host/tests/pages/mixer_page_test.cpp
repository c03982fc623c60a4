/*
 * Checks the generated Mixer page by building its tiles from a hand-made snapshot plus hide
 * settings and comparing ids, order and whole JSON forms. The expected layout is seven input
 * strips of fader, mute, solo and one route button per output, followed by a fader and a mute for
 * each output. Hardware outputs come first and six buses after them, so tile counts and ids follow
 * from the hardware count. Small helpers make the snapshot, look tiles up by id and turn a tile
 * back into JSON. The last tests cover settings parsing, icons and tiles that cannot be built.
 */
#include "pages/mixer_page.hpp"

#include <gtest/gtest.h>

#include "pages/persona.hpp"
#include "support/log_capture.hpp"

namespace morvik {
namespace {

// Passing nullopt stands for a snapshot in which no count is known. That is a different input from
// 0, even though both end up as three hardware outputs.
PersonaSnapshot snapshot_with_hw(std::optional<uint32_t> hw) {
    PersonaSnapshot s;
    s.hw_output_count = hw;
    return s;
}

std::vector<std::string> mixer_ids(const std::vector<Control>& tiles) {
    std::vector<std::string> out;
    for (const auto& t : tiles) out.push_back(t.id);
    return out;
}

// Returns a pointer into the vector, so it lasts only while the vector lives unchanged. A missing
// id gives nullptr, and callers that dereference at once rely on the id being on the page.
const Control* find(const std::vector<Control>& tiles, std::string_view id) {
    for (const auto& t : tiles)
        if (t.id == id) return &t;
    return nullptr;
}

Json value_of(const Control& c) { return control_to_value(c).value(); }

TEST(MixerPage, ThreeHardwareOutputsGiveTheFullPage) {
    auto tiles = build_mixer_tiles(snapshot_with_hw(3), {});
    // Three hardware outputs and six buses make 9 outputs: 7 * (3 + 9) = 84 input tiles and 9 * 2
    // = 18 output tiles, 102 in all.
    ASSERT_EQ(tiles.size(), 102u);
    auto got = mixer_ids(tiles);
    EXPECT_EQ((std::vector<std::string>(got.begin(), got.begin() + 4)),
              (std::vector<std::string>{"mixer_in_0_fader", "mixer_in_0_mute", "mixer_in_0_solo", "mixer_in_0_route_0"}));
    // A strip is 12 tiles long, so indexes 0 to 11 belong to input 0 and the next strip starts at
    // 12. The output strips start at 7 * 12 = 84.
    EXPECT_EQ(got[11], "mixer_in_0_route_8");
    EXPECT_EQ(got[12], "mixer_in_1_fader");
    EXPECT_EQ(got[84], "mixer_out_0_fader");
    EXPECT_EQ(got.back(), "mixer_out_8_mute");

    // Without a count the page is the same as with 3.
    EXPECT_EQ(tiles, build_mixer_tiles(snapshot_with_hw(std::nullopt), {}));

    // Every tile written the way a deck file holds it, members and number forms included.
    EXPECT_EQ(value_of(*find(tiles, "mixer_in_2_fader")), json_parse(R"({
        "id":"mixer_in_2_fader","kind":"fader","row":"mixer_in_2","section":"mixer_inputs",
        "style":{"label":"Input 3","dir":"side"},"opens":"mixer_in_2_routes","label_from":"mixer.ch.2.name",
        "pickup":true,
        "value":{"read":"mixer.ch.2.volume","write":{"action":"morvik.mixer.set_volume","v":1,"settings":{"ch":2}}},
        "meter":{"read":"mixer.ch.2.peak_db","clip":"mixer.ch.2.clip"}})").value());
    EXPECT_EQ(value_of(*find(tiles, "mixer_in_6_solo")), json_parse(R"({
        "id":"mixer_in_6_solo","kind":"button","row":"mixer_in_6","section":"mixer_inputs","style":{"label":"S"},
        "triggers":{"down":[{"action":"morvik.mixer.toggle_solo","v":1,"settings":{"ch":6}}]},
        "feedback":[{"when":"mixer.ch.6.soloed","set":{"on":true,"bg":"#F59E0B"}}]})").value());
    // Output 3 is the first one after the three hardware outputs, hence "Bus 1". The state key
    // puts the channel before the output: mixer.route.1.3.on.
    EXPECT_EQ(value_of(*find(tiles, "mixer_in_1_route_3")), json_parse(R"({
        "id":"mixer_in_1_route_3","kind":"button","row":"mixer_in_1","section":"mixer_inputs",
        "in_drawer":"mixer_in_1_routes","style":{"label":"Bus 1","hue":"#22D3EE","group":"bus"},
        "label_from":"mixer.out.3.name",
        "triggers":{"down":[{"action":"morvik.mixer.toggle_route","v":1,"settings":{"ch":1,"out":3}}]},
        "feedback":[{"when":"mixer.route.1.3.on","set":{"on":true,"bg":"#22D3EE"}}]})").value());
    // Output 8 is bus 8 - 3 + 1 = 6. Unlike an input fader, an output fader opens no drawer and
    // its meter has no clip key.
    EXPECT_EQ(value_of(*find(tiles, "mixer_out_8_fader")), json_parse(R"({
        "id":"mixer_out_8_fader","kind":"fader","row":"mixer_out_8","section":"mixer_outputs",
        "style":{"label":"Bus 6","dir":"side","hue":"#2DD4BF"},"label_from":"mixer.out.8.name","pickup":true,
        "value":{"read":"mixer.out.8.volume","write":{"action":"morvik.mixer.set_out_volume","v":1,"settings":{"out":8}}},
        "meter":{"read":"mixer.out.8.peak_db"}})").value());
    EXPECT_EQ(value_of(*find(tiles, "mixer_out_0_mute")), json_parse(R"({
        "id":"mixer_out_0_mute","kind":"button","row":"mixer_out_0","section":"mixer_outputs","style":{"label":"M"},
        "triggers":{"down":[{"action":"morvik.mixer.toggle_out_mute","v":1,"settings":{"out":0}}]},
        "feedback":[{"when":"mixer.out.0.muted","set":{"on":true,"bg":"#EF4444"}}]})").value());
    // Verb settings are unsigned numbers, as a parsed deck holds them.
    EXPECT_TRUE(find(tiles, "mixer_in_1_route_3")->triggers.at("down")[0].settings["out"].is_number_unsigned());
}

TEST(MixerPage, OutputLabelsHuesAndGroupsFollowTheHardwareCount) {
    struct Case {
        uint32_t hw;
        std::vector<std::tuple<std::string, std::string, std::string>> outputs;  // label, hue, group
    };
    // Hardware hues repeat after three, so HW 4 has the hue of HW 1. Bus hues follow the bus
    // number and not the output index: Bus 1 is #22D3EE at index 1 with one hardware output and at
    // index 6 with six.
    const std::vector<Case> cases = {
        {1,
         {{"HW 1", "#3DE0A0", "hw"}, {"Bus 1", "#22D3EE", "bus"}, {"Bus 2", "#A855F7", "bus"},
          {"Bus 3", "#EC4899", "bus"}, {"Bus 4", "#3B82F6", "bus"}, {"Bus 5", "#A3E635", "bus"},
          {"Bus 6", "#2DD4BF", "bus"}}},
        {6,
         {{"HW 1", "#3DE0A0", "hw"}, {"HW 2", "#F59E0B", "hw"}, {"HW 3", "#EF4444", "hw"},
          {"HW 4", "#3DE0A0", "hw"}, {"HW 5", "#F59E0B", "hw"}, {"HW 6", "#EF4444", "hw"},
          {"Bus 1", "#22D3EE", "bus"}, {"Bus 2", "#A855F7", "bus"}, {"Bus 3", "#EC4899", "bus"},
          {"Bus 4", "#3B82F6", "bus"}, {"Bus 5", "#A3E635", "bus"}, {"Bus 6", "#2DD4BF", "bus"}}},
    };
    for (const auto& c : cases) {
        auto tiles = build_mixer_tiles(snapshot_with_hw(c.hw), {});
        const size_t outs = c.outputs.size();
        // One hardware output gives 7 outputs, so 7 * (3 + 7) + 2 * 7 = 84 tiles.
        EXPECT_EQ(tiles.size(), 7 * (3 + outs) + 2 * outs) << c.hw;
        for (size_t m = 0; m < outs; ++m) {
            const auto& [label, hue, group] = c.outputs[m];
            const Control* route = find(tiles, "mixer_in_0_route_" + std::to_string(m));
            // An ASSERT ends the test on a missing tile, where an EXPECT would carry on into a
            // null pointer.
            ASSERT_TRUE(route) << c.hw << " " << m;
            EXPECT_EQ(route->style->at("label"), label);
            EXPECT_EQ(route->style->at("hue"), hue);
            EXPECT_EQ(route->style->at("group"), group);
            const Control* fader = find(tiles, "mixer_out_" + std::to_string(m) + "_fader");
            ASSERT_TRUE(fader);
            EXPECT_EQ(fader->style->at("label"), label);
            EXPECT_EQ(fader->style->at("hue"), hue);
        }
        // The index one past the end must have no strip, for example mixer_out_7_fader with one
        // hardware output.
        EXPECT_FALSE(find(tiles, "mixer_out_" + std::to_string(outs) + "_fader"));
    }
    // Six hardware outputs: the largest page.
    EXPECT_EQ(build_mixer_tiles(snapshot_with_hw(6), {}).size(), 129u);
}

TEST(MixerPage, CountsOutsideOneToSixAreTakenAsThree) {
    const auto three = build_mixer_tiles(snapshot_with_hw(3), {});
    // 0 and 7 sit just outside the accepted range. The huge values guard against arithmetic on an
    // unchecked count: UINT32_MAX plus six buses wraps to 5 in 32 bits and could pass for a small
    // page.
    for (uint32_t hw : {0u, 7u, 12u, 4000000000u, UINT32_MAX}) EXPECT_EQ(build_mixer_tiles(snapshot_with_hw(hw), {}), three) << hw;
}

TEST(MixerPage, HiddenChannelsAndOutputs) {
    PersonaSnapshot s = snapshot_with_hw(3);
    // The snapshot hides one input and one output and the settings hide another of each, so the
    // page has to leave out the union of both sources.
    s.hidden_channels = {3};
    s.hidden_outputs = {1};
    MixerPageSettings settings = mixer_page_settings(json_parse(R"({"hide_inputs":[5],"hide_outputs":[7]})").value());
    auto tiles = build_mixer_tiles(s, settings);
    for (const auto& t : tiles) {
        EXPECT_FALSE(t.id.starts_with("mixer_in_3_")) << t.id;
        EXPECT_FALSE(t.id.starts_with("mixer_in_5_")) << t.id;
        EXPECT_FALSE(t.id.ends_with("_route_1")) << t.id;
        EXPECT_FALSE(t.id.ends_with("_route_7")) << t.id;
        // The trailing underscore ends the number, so this prefix would not also match output 10
        // or 11 on a larger page.
        EXPECT_FALSE(t.id.starts_with("mixer_out_1_")) << t.id;
        EXPECT_FALSE(t.id.starts_with("mixer_out_7_")) << t.id;
    }
    // 5 channels with 7 routes each, 7 outputs.
    EXPECT_EQ(tiles.size(), 5u * (3 + 7) + 7u * 2);

    MixerPageSettings everything;
    for (uint32_t n = 0; n < 7; ++n) everything.hide_inputs.insert(n);
    // With all inputs gone the 9 output strips still stand, 9 * 2 = 18 tiles.
    EXPECT_EQ(build_mixer_tiles(snapshot_with_hw(3), everything).size(), 18u);
    // Twelve covers the largest page. With three hardware outputs, indexes 9 to 11 name nothing
    // and must make no difference.
    for (uint32_t m = 0; m < 12; ++m) everything.hide_outputs.insert(m);
    EXPECT_TRUE(build_mixer_tiles(snapshot_with_hw(3), everything).empty());
    // The section list takes neither snapshot nor settings, so both sections are named even when
    // the page has no tiles.
    EXPECT_EQ(mixer_sections(), json_parse(R"([{"section_id":"mixer_inputs","name":"Inputs"},
                                               {"section_id":"mixer_outputs","name":"Outputs"}])").value());
}

TEST(MixerPage, SettingsKeepOnlySmallWholeNumbers) {
    struct Case {
        const char* settings;
        std::set<uint32_t> inputs, outputs;
    };
    // A bad entry is skipped without dropping its neighbours. In the first row 7 is past the last
    // input, 6; -1 is negative, 2.0 is not held as a whole number, "3" is text, and the repeated 0
    // collapses in the set. Outputs stop at 11, the last index with six hardware outputs, so 12
    // goes. A list that is not an array, or settings that are not an object, hide nothing.
    const std::vector<Case> cases = {
        {R"({"hide_inputs":[7,-1,2.0,"3",0,0]})", {0}, {}},
        {R"({"hide_inputs":3,"hide_outputs":"4"})", {}, {}},
        {R"({"hide_outputs":[11,12,6,1e3]})", {}, {6, 11}},
        {R"([1,2])", {}, {}},
        {R"(null)", {}, {}},
    };
    for (const auto& c : cases) {
        MixerPageSettings s = mixer_page_settings(json_parse(c.settings).value());
        EXPECT_EQ(s.hide_inputs, c.inputs) << c.settings;
        EXPECT_EQ(s.hide_outputs, c.outputs) << c.settings;
    }
}

TEST(MixerPage, OutputIconsOnRouteButtons) {
    PersonaSnapshot s = snapshot_with_hw(3);
    // Icons are keyed by output index. Output 1 gets no entry, which must show as an absent icon
    // key on its route button.
    s.output_icons[0] = "speaker";
    s.output_icons[2] = "";
    auto tiles = build_mixer_tiles(s, {});
    EXPECT_EQ(find(tiles, "mixer_in_4_route_0")->style->at("icon"), "speaker");
    EXPECT_FALSE(find(tiles, "mixer_in_4_route_1")->style->contains("icon"));
    EXPECT_EQ(find(tiles, "mixer_in_4_route_2")->style->at("icon"), "");
    // The output's own strip carries no icon.
    EXPECT_FALSE(find(tiles, "mixer_out_0_fader")->style->contains("icon"));
}

TEST(MixerPage, ATileTheReaderRefusesIsLoggedAndLeftOut) {
    LogCapture log;
    std::vector<Control> tiles;
    push_mixer_tile(tiles, Json::array());
    push_mixer_tile(tiles, json_parse(R"({"kind":"button"})").value());
    // The same tile as the one before plus an id, which shows that the absent id caused the
    // refusal. A refused tile leaves the vector as it was, so later pushes still work.
    push_mixer_tile(tiles, json_parse(R"({"id":"ok","kind":"button"})").value());
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles[0].id, "ok");
    auto lines = log.matching("[pages] a generated Mixer tile could not be built: ");
    EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace morvik
