// The vMix group: the Program row only while connected, a row per input
// (key kept in the row id, slugged in item ids and keys), at most 100, and
// the note.
#include <gtest/gtest.h>

#include "library/groups/vmix.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Kept in one place because three of the four connection cases below expect this same text.
const std::string kNote =
    "vMix isn't connected. Open it, or check its setup with the gear beside vMix. Its inputs appear here once it is.";

}  // namespace

// Runs each connection value with its own input list. The second case shows that the two are
// independent: with the connection false, a listed input k1 keeps its row while the Program row
// goes and the note appears.
TEST(VmixGroup, ConnectionDecidesProgramRowAndNote) {
    struct Case {
        // Held as Json and not as bool, so that a case can carry the text "true" or the "(absent)"
        // marker, for which the key is left unset.
        Json connected;
        std::vector<VmixInput> inputs;
        std::vector<std::string> rows;
        std::string note;
    };
    const std::vector<Case> cases = {
        {true, {}, {"vmix_program"}, ""},
        {false, {{"k1", "A", 1}}, {"vmix_in_k1"}, kNote},
        {"true", {}, {}, kNote},
        {Json("(absent)"), {}, {}, kNote},
    };
    for (const Case& c : cases) {
        LibraryFixture f;
        if (c.connected != "(absent)") f.set("vmix.connected", c.connected);
        // Inputs reach the group through the fixture's lists, not through state keys as the
        // connection does.
        f.lists.vmix = c.inputs;
        GroupBody b = f.group(vmix_group);
        EXPECT_EQ(ids_of(b.rows), c.rows) << c.connected;
        EXPECT_EQ(b.note, c.note);
    }
}

// Follows one input key through the forms it takes. 26CAE087-B7B6 stays as it is in the row id and
// in the settings sent to vMix, but becomes 26cae087_b7b6 in item ids and feedback keys: lower
// case, with the hyphen turned into an underscore.
TEST(VmixGroup, ProgramAndInputItems) {
    LibraryFixture f;
    f.set("vmix.connected", true);
    f.lists.vmix = {{"26CAE087-B7B6", "Camera 1", 1}};
    GroupBody b = f.group(vmix_group);
    // Stops the test on a wrong count, since the lines below index both rows.
    ASSERT_EQ(b.rows.size(), 2u);
    const Json& program = b.rows[0]["items"];
    EXPECT_FALSE(program[0]["tile"].contains("feedback"));
    EXPECT_EQ(program[2]["tile"]["feedback"], Json::parse(R"([{"when":"vmix.streaming","set":{"on":true,"bg":"#EF4444"}}])"));
    // A Program item sends the function alone; the input items below add the input's key and name.
    EXPECT_EQ(program[3]["tile"]["triggers"]["down"][0]["settings"], (Json{{"function", "StartStopRecording"}}));
    EXPECT_EQ(b.rows[1], Json::parse(R"({"id":"vmix_in_26CAE087-B7B6","name":"Camera 1","hidden":false,"items":[
      {"id":"vmix_26cae087_b7b6_cut","label":"Cut to Camera 1","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Camera 1","icon":"monitor"},
        "triggers":{"down":[{"action":"vmix.function","v":1,"settings":{"function":"CutDirect","input":"26CAE087-B7B6","name":"Camera 1"}}]},
        "feedback":[{"when":"vmix.input.26cae087_b7b6.live","set":{"on":true,"bg":"#EF4444"}}]}},
      {"id":"vmix_26cae087_b7b6_preview","label":"Preview Camera 1","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Camera 1","icon":"monitor","badge":"PREVIEW"},
        "triggers":{"down":[{"action":"vmix.function","v":1,"settings":{"function":"PreviewInput","input":"26CAE087-B7B6","name":"Camera 1"}}]},
        "feedback":[{"when":"vmix.input.26cae087_b7b6.preview","set":{"on":true,"bg":"#3DE0A0"}}]}},
      {"id":"vmix_26cae087_b7b6_audio","label":"Mute Camera 1","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Camera 1","icon":"speaker"},
        "triggers":{"down":[{"action":"vmix.function","v":1,"settings":{"function":"Audio","input":"26CAE087-B7B6","name":"Camera 1"}}]},
        "feedback":[{"when":"vmix.input.26cae087_b7b6.muted","set":{"on":true,"bg":"#EF4444","icon":"speaker_off"}}]}}]})"));
}

// vmix.connected is not set, so there is no Program row and the 100 rows are all inputs. Of k0 to
// k119 the first hundred are kept, which makes k99 the last one.
TEST(VmixGroup, AtMostAHundredInputRows) {
    LibraryFixture f;
    for (int i = 0; i < 120; ++i) f.lists.vmix.push_back({"k" + std::to_string(i), "In", uint64_t(i)});
    GroupBody b = f.group(vmix_group);
    ASSERT_EQ(b.rows.size(), 100u);
    EXPECT_EQ(b.rows.back()["id"], "vmix_in_k99");
}
