// The MIDI group from the output port names: the note with none, the three
// send buttons of a port, ids from the slug while names and "port" keep the
// name, and the cap of 32 rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deck/deck_names.hpp"

#include "library/groups/midi.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Builds the group from the port names in the fixture. No test here sets a state key: an empty
// list gives the note and a filled one clears it.
GroupBody build_midi(const LibraryFixture& f) { return f.group(&midi_group); }

const std::string kNoPorts =
    "This PC has no MIDI ports yet. Plug in a device, or add a virtual port to reach a program on this PC (its gear "
    "explains how).";

}  // namespace

TEST(MidiGroup, NoPortGivesTheNoteOnly) {
    LibraryFixture f;
    GroupBody b = build_midi(f);
    EXPECT_EQ(b.rows, Json::array());
    EXPECT_EQ(b.note, kNoPorts);
}

TEST(MidiGroup, APortsRowOfNoteControlChangeAndProgram) {
    LibraryFixture f;
    f.lists.midi_outputs = {"Loop MIDI Port 1"};
    GroupBody b = build_midi(f);
    EXPECT_EQ(b.note, "");
    // Down and up are a pair for the note and the control change: the up message repeats port,
    // channel and number with value 0. Program sends on down alone and has no up key.
    EXPECT_EQ(b.rows, Json::parse(R"([{"id":"midi_port_loop_midi_port_1","name":"Loop MIDI Port 1","hidden":false,"items":[
      {"id":"midi_loop_midi_port_1_note","label":"Note","size":[1,1],"setup":true,"tile":{"kind":"button",
        "style":{"label":"Note","icon":"music"},
        "triggers":{
          "down":[{"action":"midi.send","v":1,"settings":{"port":"Loop MIDI Port 1","message":"note_on","channel":1,"number":60,"value":100}}],
          "up":[{"action":"midi.send","v":1,"settings":{"port":"Loop MIDI Port 1","message":"note_off","channel":1,"number":60,"value":0}}]}}},
      {"id":"midi_loop_midi_port_1_cc","label":"Control change","size":[1,1],"setup":true,"tile":{"kind":"button",
        "style":{"label":"CC","icon":"interface"},
        "triggers":{
          "down":[{"action":"midi.send","v":1,"settings":{"port":"Loop MIDI Port 1","message":"cc","channel":1,"number":1,"value":127}}],
          "up":[{"action":"midi.send","v":1,"settings":{"port":"Loop MIDI Port 1","message":"cc","channel":1,"number":1,"value":0}}]}}},
      {"id":"midi_loop_midi_port_1_program","label":"Program change","size":[1,1],"setup":true,"tile":{"kind":"button",
        "style":{"label":"Program","icon":"interface"},
        "triggers":{
          "down":[{"action":"midi.send","v":1,"settings":{"port":"Loop MIDI Port 1","message":"program","channel":1,"number":0,"value":0}}]}}}]}])"));
}

TEST(MidiGroup, IdsFromTheSlugNamesUnchanged) {
    const std::string long_name = "Port " + std::string(60, 'a');
    struct Case {
        std::string port;
        std::string row_id;
    };
    // The long name's slug is cut to 38 characters, port_ and 33 letters; two underscores make
    // that 40, so substr(40) is the tag alone. "★ ♪" has nothing a slug can keep and becomes x. In
    // the last name ï, ß, the colon and the spaces each turn into an underscore, while the leading
    // Ü leaves nothing.
    const Case cases[] = {
        // One slug: a row each, told apart by a tag of the whole name.
        {"A-B", "midi_port_" + key_segment("A-B", true)},
        {"A B", "midi_port_" + key_segment("A B", true)},
        {"a b", "midi_port_" + key_segment("a b", true)},
        {"★ ♪", "midi_port_x"},
        {long_name, "midi_port_" + std::string("port_") + std::string(33, 'a') + "__" +
                        key_segment(long_name).substr(40)},  // cut: tagged
        {"Ünïcode Straße:in 0", "midi_port_n_code_stra_e_in_0"},
    };
    LibraryFixture f;
    for (const Case& c : cases) f.lists.midi_outputs.push_back(c.port);
    GroupBody b = build_midi(f);
    ASSERT_EQ(b.rows.size(), std::size(cases));
    // A-B, A B and a b share one slug, and each of the three is tagged, the first included.
    EXPECT_NE(b.rows[0]["id"], b.rows[1]["id"]);
    EXPECT_NE(b.rows[1]["id"], b.rows[2]["id"]);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Json& row = b.rows[i];
        // Takes the segment out of the row id, since items join it to midi_ and not to midi_port_.
        const std::string s = cases[i].row_id.substr(std::string("midi_port_").size());
        EXPECT_EQ(row["id"], cases[i].row_id) << cases[i].port;
        EXPECT_EQ(row["name"], cases[i].port);
        EXPECT_EQ(ids_of(row["items"]),
                  (std::vector<std::string>{"midi_" + s + "_note", "midi_" + s + "_cc", "midi_" + s + "_program"}));
        // Goes over each trigger, as the up messages must name the raw port too, and not its slug.
        for (const Json& item : row["items"])
            for (const auto& [trigger, actions] : item["tile"]["triggers"].items())
                EXPECT_EQ(actions[0]["settings"]["port"], cases[i].port) << trigger;
    }
}

TEST(MidiGroup, ThirtyTwoPortsAtMostAndTheirOrder) {
    LibraryFixture f;
    // Eight ports too many: Port 32 to Port 39 fall off the end, and no note tells of it.
    for (int i = 0; i < 40; ++i) f.lists.midi_outputs.push_back(fmt::format("Port {:02}", i));
    GroupBody b = build_midi(f);
    EXPECT_EQ(b.note, "");
    ASSERT_EQ(b.rows.size(), 32u);
    EXPECT_EQ(b.rows[0]["name"], "Port 00");
    EXPECT_EQ(b.rows[31]["name"], "Port 31");
}

TEST(MidiGroup, InTheDocumentTheIconsStayAndTilesComeFromMidi) {
    LibraryFixture f;
    f.lists.midi_outputs = {"synth:in"};
    const Json doc = f.build();
    const Json midi = by_id(doc["groups"], "midi");
    ASSERT_TRUE(midi.is_object());
    EXPECT_EQ(midi["name"], "MIDI");
    EXPECT_EQ(midi["icon"], "music");
    const Json items = midi["rows"][0]["items"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1]["tile"]["from"], "midi");
    // The control change button is the telling one: its icon differs from the group's music, so a
    // pass that overwrote icons would show here.
    EXPECT_EQ(items[1]["tile"]["style"]["icon"], "interface");
    // The setup mark has to survive the pass over the document as well.
    EXPECT_EQ(items[0]["setup"], true);
}
