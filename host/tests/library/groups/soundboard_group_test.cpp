// The Soundboard group from sound names: the note with none, the play and
// stop items, labels without the last extension, ids that may repeat, and
// the cap of 200.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deck/deck_names.hpp"

#include "library/groups/soundboard.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Checks the row and note soundboard_group makes from the file names in the fixture's
// lists.sounds. A name feeds four places: the label, the item id, the state key and the action's
// settings. The tests follow it through each, then fill the list past its cap.
GroupBody build_soundboard(const LibraryFixture& f) { return f.group(&soundboard_group); }

}  // namespace

TEST(SoundboardGroup, NoSoundsGiveTheNoteOnly) {
    LibraryFixture f;
    GroupBody b = build_soundboard(f);
    EXPECT_EQ(b.rows, Json::array());
    EXPECT_EQ(b.note, "Add your sound files with the gear beside Soundboard.");
}

TEST(SoundboardGroup, ASoundAndTheStopButton) {
    LibraryFixture f;
    f.lists.sounds = {"Airhorn.mp3"};
    GroupBody b = build_soundboard(f);
    EXPECT_EQ(b.note, "");
    // The id and the state key use the name in lower case with the dot as an underscore, while the
    // action gets the file name untouched. The stop button closes the row and has no feedback.
    EXPECT_EQ(b.rows, Json::parse(R"([{"id":"soundboard_sounds","name":"Sounds","hidden":false,"items":[
      {"id":"soundboard_airhorn_mp3","label":"Airhorn","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Airhorn","icon":"music"},
        "triggers":{"down":[{"action":"soundboard.play","v":1,"settings":{"sound":"Airhorn.mp3","mode":"toggle"}}]},
        "feedback":[{"when":"soundboard.airhorn_mp3.playing","set":{"on":true,"bg":"#F59E0B"}}]}},
      {"id":"soundboard_stop_all","label":"Stop all sounds","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Stop sounds","icon":"power"},
        "triggers":{"down":[{"action":"soundboard.stop_all","v":1,"settings":{}}]}}}]}])"));
}

TEST(SoundboardGroup, LabelsIdsAndTheCap) {
    struct Case {
        const char* name;
        std::string id;
        const char* label;
    };
    // Only the last extension is cut, so take.2.wav shows as take.2. The last two names would both
    // become a_b_wav, so each takes its id from key_segment instead.
    const Case cases[] = {
        {"take.2.wav", "soundboard_take_2_wav", "take.2"},
        {"Air horn.wav", "soundboard_air_horn_wav", "Air horn"},
        // One slug: both kept, an id each.
        {"a-b.wav", "soundboard_" + key_segment("a-b.wav", true), "a-b"},
        {"a b.wav", "soundboard_" + key_segment("a b.wav", true), "a b"},
    };
    LibraryFixture f;
    for (const Case& c : cases) f.lists.sounds.push_back(c.name);
    const Json items = build_soundboard(f).rows[0]["items"];
    // One more than the sounds, for the stop button.
    ASSERT_EQ(items.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(items[i]["id"], cases[i].id) << cases[i].name;
        EXPECT_EQ(items[i]["label"], cases[i].label) << cases[i].name;
        EXPECT_EQ(items[i]["tile"]["triggers"]["down"][0]["settings"]["sound"], cases[i].name);
    }
    EXPECT_EQ(items[0]["tile"]["feedback"][0]["when"], "soundboard.take_2_wav.playing");

    LibraryFixture many;
    // The names run from s000 to s249. The first 200 are kept, so index 199 is s199, and the stop
    // button is added beyond the cap at 200.
    for (int i = 0; i < 250; ++i) many.lists.sounds.push_back(fmt::format("s{:03}.wav", i));
    const Json all = build_soundboard(many).rows[0]["items"];
    ASSERT_EQ(all.size(), 201u);
    EXPECT_EQ(all[199]["label"], "s199");
    EXPECT_EQ(all[200]["id"], "soundboard_stop_all");
}
