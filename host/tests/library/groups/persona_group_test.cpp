// The Persona group: the note without a catalogue, the chosen channel, the
// switches and the voice rows with their refusals, against the group's table.
#include <gtest/gtest.h>

#include "library/groups/persona.hpp"
#include "support/library_fixture.hpp"
#include "support/json_text.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Checks the rows and note persona_group makes from a voice catalogue, the mixer channels' state
// and the page's settings. The helper reads the fixture's tree into a snapshot and its settings
// into a page, then passes both on through f.inputs, so a test has to set the catalogue, keys and
// settings before it calls. Results are compared as ordered id lists, and as whole items where the
// form matters.
GroupBody build_persona(const LibraryFixture& f) {
    PersonaSnapshot p = persona_snapshot(f.tree);
    PersonaPageSettings page = persona_page_settings(f.persona_settings);
    // p and page are named locals so that they live until the group has been built from the inputs
    // made with them.
    return persona_group(f.inputs(p, page));
}

// The switch row is the first one, and at() fails loudly if a build gave no rows.
std::vector<std::string> switch_ids(const GroupBody& b) { return ids_of(b.rows.at(0)["items"]); }

}  // namespace

TEST(PersonaGroup, WithoutACatalogueOnlyTheNote) {
    LibraryFixture f;
    GroupBody b = build_persona(f);
    EXPECT_EQ(b.note, "Update Morvik to place its voices here.");
    EXPECT_EQ(b.rows, Json::array());
}

TEST(PersonaGroup, CatalogueWithoutListsGivesTheSwitchRowOnly) {
    // Having a catalogue is what removes the note, not its shape: an object without lists, an
    // array and a plain string each give the switch row alone.
    for (const char* cat : {R"({"v":1})", R"([1,2])", R"("text")"}) {
        LibraryFixture f;
        f.catalog(J(cat));
        GroupBody b = build_persona(f);
        EXPECT_EQ(b.note, "") << cat;
        ASSERT_EQ(b.rows.size(), 1u) << cat;
        EXPECT_EQ(b.rows[0]["id"], "persona_switch");
        EXPECT_EQ(b.rows[0]["name"], "Persona switch");
    }
}

TEST(PersonaGroup, SwitchItemIsTheTableWithTheNameInCapitals) {
    LibraryFixture f;
    f.catalog(J(R"({"v":1})"));
    // The name is UTF-8, and the literal is split before the last e because that letter would
    // otherwise be read as part of the hex escape. Capitals turn the sharp s into SS, so the shown
    // name can be longer than the stored one.
    f.set("mixer.ch.1.name", "Mic stra\xC3\x9F" "e");
    GroupBody b = build_persona(f);
    // Channel 0 has no name set and shows as INPUT 1: shown numbers count from one, while ids,
    // state keys and settings count from zero.
    EXPECT_EQ(b.rows[0]["items"][0], J(R"({"id":"persona_power_0","label":"Persona on INPUT 1","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Persona","badge":"INPUT 1"},"label_from":"persona.ch.0.voice_name",
      "triggers":{"down":[{"action":"morvik.persona.toggle","v":1,"settings":{"ch":0}}]},
      "feedback":[{"when":"persona.ch.0.enabled","set":{"on":true,"bg":"#A855F7"}}]}})"));
    EXPECT_EQ(b.rows[0]["items"][1]["label"], "Persona on MIC STRASSE");
    EXPECT_EQ(b.rows[0]["items"][1]["tile"]["style"]["badge"], "MIC STRASSE");
}

TEST(PersonaGroup, ChosenChannelLeadsAndHiddenChannelsAreLeftOut) {
    struct Case {
        const char* what;
        Json settings;
        std::vector<std::pair<std::string, Json>> keys;
        std::vector<std::string> ids;
    };
    // The page's whole-number channel leads, then a channel whose source is mic, then the first
    // one shown; the rest follow in number order. With 4.0 the setting is passed over and mic
    // channel 2 leads. With mics on 2 and 5 the lower leads. A chosen channel stays although
    // hidden, as 3 does, while hidden 5 drops out.
    const std::vector<Case> cases = {
        {"page channel 4", J(R"({"channel":4})"), {},
         {"persona_power_4", "persona_power_0", "persona_power_1", "persona_power_2", "persona_power_3",
          "persona_power_5", "persona_power_6"}},
        {"page channel 4.0 is not a whole number", J(R"({"channel":4.0})"), {{"mixer.ch.2.source", "mic"}},
         {"persona_power_2", "persona_power_0", "persona_power_1", "persona_power_3", "persona_power_4",
          "persona_power_5", "persona_power_6"}},
        {"only microphone", Json(), {{"mixer.ch.2.source", "mic"}, {"mixer.ch.5.source", "mic"}},
         {"persona_power_2", "persona_power_0", "persona_power_1", "persona_power_3", "persona_power_4",
          "persona_power_5", "persona_power_6"}},
        {"first shown", Json(), {{"mixer.ch.0.visible", false}, {"mixer.ch.1.visible", false}},
         {"persona_power_2", "persona_power_3", "persona_power_4", "persona_power_5", "persona_power_6"}},
        {"hidden chosen is still first", J(R"({"channel":3})"), {{"mixer.ch.3.visible", false}, {"mixer.ch.5.visible", false}},
         {"persona_power_3", "persona_power_0", "persona_power_1", "persona_power_2", "persona_power_4",
          "persona_power_6"}},
    };
    for (const Case& c : cases) {
        LibraryFixture f;
        f.catalog(J(R"({"v":1})"));
        f.persona_settings = c.settings;
        for (const auto& [k, v] : c.keys) f.set(k, v);
        EXPECT_EQ(switch_ids(build_persona(f)), c.ids) << c.what;
    }
    // With all seven channels hidden, channel 0 still gets a switch, so the row is not empty.
    LibraryFixture all;
    all.catalog(J(R"({"v":1})"));
    for (int n = 0; n < 7; ++n) all.set("mixer.ch." + std::to_string(n) + ".visible", false);
    EXPECT_EQ(switch_ids(build_persona(all)), std::vector<std::string>{"persona_power_0"});
}

TEST(PersonaGroup, VoiceRowsFollowTheCategoriesAndRefuseOddVoices) {
    LibraryFixture f;
    f.persona_settings = J(R"({"channel":4})");
    // 64 characters is the longest voice id accepted; the one below, at 65, is refused.
    const std::string long_ok(64, 'a');
    const std::string too_long(65, 'b');
    // A category gives a row only if its id is text and a usable voice names it; without a label
    // the id is its name. Among the voices under fun, a capital or a hyphen in the id, the kind ai
    // and a lock_reason each keep one out. A numeric id, an unknown category or no category does
    // the same.
    Json cat = J(R"({"v":1,"categories":[
        {"id":"fun","label":"Fun voices"},{"id":7,"label":"Numbers"},{"id":"empty","label":"Nothing"},
        {"id":"plain"},{"id":"Fun"}],
      "voices":[
        {"id":"robot","name":"Robot","category":"fun","hue":"#aBcDeF"},
        {"id":"Robot2","name":"Caps","category":"fun"},
        {"id":"bad-id","category":"fun"},
        {"id":"ai_voice","kind":"ai","category":"fun"},
        {"id":"paused","lock_reason":"paused","category":"fun"},
        {"id":"noname","category":"plain","hue":"#12345"},
        {"id":"nohash","category":"plain","hue":"123456"},
        {"id":"numhue","category":"plain","hue":5},
        {"id":5,"category":"plain"},
        {"id":"other","category":"elsewhere"},
        {"id":"nocat"}]})");
    cat["voices"].push_back(Json{{"id", long_ok}, {"category", "fun"}});
    cat["voices"].push_back(Json{{"id", too_long}, {"category", "fun"}});
    f.catalog(cat);
    GroupBody b = build_persona(f);
    ASSERT_EQ(ids_of(b.rows), (std::vector<std::string>{"persona_switch", "persona_cat_fun", "persona_cat_plain"}));
    EXPECT_EQ(b.rows[1]["name"], "Fun voices");
    EXPECT_EQ(b.rows[2]["name"], "plain");
    EXPECT_EQ(ids_of(b.rows[1]["items"]), (std::vector<std::string>{"voice_robot", "voice_" + long_ok}));
    // The hue keeps its mixed case, and the page's channel 4 reaches both the action's settings
    // and the state key.
    EXPECT_EQ(b.rows[1]["items"][0], J(R"({"id":"voice_robot","label":"Robot","size":[1,1],"tile":{"kind":"button",
      "style":{"label":"Robot","voice":"robot","hue":"#aBcDeF"},
      "triggers":{"down":[{"action":"morvik.persona.toggle","v":1,"settings":{"ch":4,"voice":"robot"}}]},
      "feedback":[{"when":"persona.ch.4.voice.robot.on","set":{"on":true,"bg":"#A855F7"}}]}})"));
    EXPECT_EQ(ids_of(b.rows[2]["items"]), (std::vector<std::string>{"voice_noname", "voice_nohash", "voice_numhue"}));
    // A hue that is too short, lacks its hash or is a number falls back to the default colour; the
    // voice itself is kept.
    for (const Json& item : b.rows[2]["items"]) EXPECT_EQ(item["tile"]["style"]["hue"], "#7C3AED");
    EXPECT_EQ(b.rows[2]["items"][0]["label"], "noname");
    EXPECT_EQ(b.rows[2]["items"][0]["tile"]["style"]["label"], "noname");
}
