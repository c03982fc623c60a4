// The GoXLR group from GoXLR Utility's last status: the note without one,
// the rows each part of the status brings, the fader tags in upper case,
// lower-cased ids and keys, preset names, the sampler pads and the cap of 40
// profiles.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deck/deck_names.hpp"

#include "library/groups/goxlr.hpp"
#include "support/library_fixture.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Builds the group from the status held in the fixture's lists at the call, so a test has to store
// its status there first.
GroupBody build_goxlr(const LibraryFixture& f) { return f.group(&goxlr_group); }

// A full GoXLR: four faders, every channel, effects, samples, profiles.
GoxlrStatus full_device() {
    GoxlrStatus s;
    s.serial = "S1";
    s.faders = {{"A", "Mic", false}, {"B", "Music", true}, {"C", "Game", false}, {"D", "Chat", false}};
    // The order matters to the tests: the volumes row follows it, so LineIn is item 1 and
    // MicMonitor item 9 of eleven.
    for (const char* c : {"Mic", "LineIn", "Console", "System", "Game", "Chat", "Sample", "Music", "Headphones",
                          "MicMonitor", "LineOut"})
        s.volumes.push_back({c, 0.5});
    // One pad is enough to bring the sampler row, which is expected to list twelve whatever the
    // status holds.
    s.samples = {{"A", "TopLeft", false}};
    s.profiles = {"Default", "Stream Mix 2"};
    GoxlrEffects fx;
    // Presets 2 and 5 have no name, and preset 4 has just control characters and a space. Presets
    // 2 and 4 are checked for the label "Preset" and their number.
    fx.preset_names = {"Deep", "", "Radio", "\x01 \x1b", "", "Hall"};
    s.effects = fx;
    return s;
}

// Gives a copy of the first row with this id, or null if there is none. Callers copy ["items"] out
// into their own variable, since a reference into the returned temporary would be left dangling.
Json row_of(const GroupBody& b, std::string_view id) {
    for (const Json& r : b.rows)
        if (r["id"] == id) return r;
    // Taking ["items"] of null gives null again, with size 0, so the size checks fail for a
    // missing row.
    return Json();
}

}  // namespace

TEST(GoxlrGroup, NoStatusGivesTheNoteOnly) {
    LibraryFixture f;
    GroupBody b = build_goxlr(f);
    EXPECT_EQ(b.rows, Json::array());
    EXPECT_EQ(b.note,
              "GoXLR Utility isn't connected. Open it, or check its setup with the gear beside GoXLR. Your faders and "
              "effects appear here once it is.");
}

TEST(GoxlrGroup, AFullDeviceGivesEveryRow) {
    LibraryFixture f;
    f.lists.goxlr = full_device();
    GroupBody b = build_goxlr(f);
    EXPECT_EQ(b.note, "");
    EXPECT_EQ(ids_of(b.rows), (std::vector<std::string>{"goxlr_mutes", "goxlr_effects", "goxlr_sampler",
                                                          "goxlr_volumes", "goxlr_profiles"}));
    const Json mutes = row_of(b, "goxlr_mutes")["items"];
    EXPECT_EQ(ids_of(mutes), (std::vector<std::string>{"goxlr_mute_a", "goxlr_mute_b", "goxlr_mute_c",
                                                         "goxlr_mute_d", "goxlr_cough"}));
    // The fader's letter is upper case in the setting and the badge but lower case in the id and
    // the feedback key. The raw string has a delimiter because "(MIC)" is followed by a quote.
    EXPECT_EQ(mutes[0], Json::parse(R"j({"id":"goxlr_mute_a","label":"Mute fader A (MIC)","size":[1,1],
      "tile":{"kind":"button","style":{"label":"MIC","icon":"speaker","badge":"FADER A"},
        "triggers":{"down":[{"action":"goxlr.mute","v":1,"settings":{"fader":"A","do":"toggle"}}]},
        "feedback":[{"when":"goxlr.fader.a.muted","set":{"on":true,"bg":"#EF4444","icon":"speaker_off"}}]}})j"));
    EXPECT_EQ(mutes[4], Json::parse(R"j({"id":"goxlr_cough","label":"Cough button","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Cough","icon":"mic"},
        "triggers":{"down":[{"action":"goxlr.cough","v":1,"settings":{"do":"toggle"}}]},
        "feedback":[{"when":"goxlr.cough.muted","set":{"on":true,"bg":"#EF4444","icon":"mic_off"}}]}})j"));

    const Json effects = row_of(b, "goxlr_effects")["items"];
    // Four effects come before the six presets, so preset n is item n + 3: preset 1 is at 4 and
    // preset 4 at 7.
    EXPECT_EQ(ids_of(effects),
              (std::vector<std::string>{"goxlr_fx", "goxlr_robot", "goxlr_megaphone", "goxlr_hardtune", "goxlr_preset_1",
                                        "goxlr_preset_2", "goxlr_preset_3", "goxlr_preset_4", "goxlr_preset_5",
                                        "goxlr_preset_6"}));
    EXPECT_EQ(effects[1], Json::parse(R"j({"id":"goxlr_robot","label":"Robot","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Robot"},
        "triggers":{"down":[{"action":"goxlr.effect","v":1,"settings":{"effect":"robot","do":"toggle"}}]},
        "feedback":[{"when":"goxlr.robot.on","set":{"on":true,"bg":"#8B5CF6"}}]}})j"));
    EXPECT_EQ(effects[4], Json::parse(R"j({"id":"goxlr_preset_1","label":"Deep","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Deep"},
        "triggers":{"down":[{"action":"goxlr.preset","v":1,"settings":{"preset":1}}]},
        "feedback":[{"when":"goxlr.preset.1.on","set":{"on":true,"bg":"#8B5CF6"}}]}})j"));
    EXPECT_EQ(effects[5]["label"], "Preset 2");  // no name
    EXPECT_EQ(effects[5]["tile"]["style"]["label"], "Preset 2");
    EXPECT_EQ(effects[7]["label"], "Preset 4");  // a name that shows nothing
    EXPECT_EQ(effects[7]["tile"]["style"]["label"], "Preset 4");

    const Json pads = row_of(b, "goxlr_sampler")["items"];
    ASSERT_EQ(pads.size(), 12u);  // however few pads the status lists
    // One button name takes three forms: top_left in the id and the feedback key, "top left" in
    // the labels, and TopLeft unchanged in the setting.
    EXPECT_EQ(pads[0], Json::parse(R"j({"id":"goxlr_sample_a_top_left","label":"Sample A top left","size":[1,1],
      "tile":{"kind":"button","style":{"label":"A top left","icon":"play_pause"},
        "triggers":{"down":[{"action":"goxlr.sample","v":1,"settings":{"bank":"A","button":"TopLeft","do":"play"}}]},
        "feedback":[{"when":"goxlr.sample.a.top_left.playing","set":{"on":true,"bg":"#F59E0B"}}]}})j"));
    // The pads go bank by bank, four to a bank: A has 0 to 3, B starts at 4, and C ends at 11.
    EXPECT_EQ(pads[4]["id"], "goxlr_sample_b_top_left");
    EXPECT_EQ(pads[11]["id"], "goxlr_sample_c_bottom_right");
    EXPECT_EQ(pads[11]["tile"]["triggers"]["down"][0]["settings"]["button"], "BottomRight");

    const Json volumes = row_of(b, "goxlr_volumes")["items"];
    ASSERT_EQ(volumes.size(), 11u);
    // Channel names are only lower-cased, not split at capitals as the pads' buttons are:
    // micmonitor, not mic_monitor. The setting keeps MicMonitor.
    EXPECT_EQ(volumes[9], Json::parse(R"j({"id":"goxlr_volume_micmonitor","label":"MicMonitor volume","size":[5,1],
      "tile":{"kind":"fader","style":{"label":"MICMONITOR","dir":"side"},
        "value":{"read":"goxlr.volume.micmonitor",
                 "write":{"action":"goxlr.volume","v":1,"settings":{"channel":"MicMonitor"}}}}})j"));
    EXPECT_EQ(volumes[1]["id"], "goxlr_volume_linein");

    const Json profiles = row_of(b, "goxlr_profiles")["items"];
    EXPECT_EQ(profiles[1], Json::parse(R"j({"id":"goxlr_profile_stream_mix_2","label":"Stream Mix 2","size":[1,1],
      "tile":{"kind":"button","style":{"label":"Stream Mix 2"},
        "triggers":{"down":[{"action":"goxlr.profile","v":1,"settings":{"profile":"Stream Mix 2"}}]}}})j"));
}

TEST(GoxlrGroup, RowsFollowWhatTheStatusHolds) {
    // Each case takes parts away from the full device, so a row that goes missing is due to that
    // change alone. The change is a plain function pointer, which a lambda converts to only if it
    // captures nothing.
    struct Case {
        const char* name;
        void (*change)(GoxlrStatus&);
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"Mini without effects", [](GoxlrStatus& s) { s.effects.reset(); },
         {"goxlr_mutes", "goxlr_sampler", "goxlr_volumes", "goxlr_profiles"}},
        {"no samples", [](GoxlrStatus& s) { s.samples.clear(); },
         {"goxlr_mutes", "goxlr_effects", "goxlr_volumes", "goxlr_profiles"}},
        {"no volumes", [](GoxlrStatus& s) { s.volumes.clear(); },
         {"goxlr_mutes", "goxlr_effects", "goxlr_sampler", "goxlr_profiles"}},
        {"no profiles", [](GoxlrStatus& s) { s.profiles.clear(); },
         {"goxlr_mutes", "goxlr_effects", "goxlr_sampler", "goxlr_volumes"}},
        {"nothing optional",
         [](GoxlrStatus& s) {
             s.effects.reset();
             s.samples.clear();
             s.volumes.clear();
             s.profiles.clear();
         },
         {"goxlr_mutes"}},
    };
    for (const Case& c : cases) {
        LibraryFixture f;
        GoxlrStatus s = full_device();
        c.change(s);
        f.lists.goxlr = s;
        GroupBody b = build_goxlr(f);
        EXPECT_EQ(ids_of(b.rows), c.rows) << c.name;
        // Having a status is enough to clear the note, even when the mutes are the one row left.
        EXPECT_EQ(b.note, "") << c.name;
    }
}

TEST(GoxlrGroup, FaderTagsChannelsAndProfiles) {
    LibraryFixture f;
    GoxlrStatus s = full_device();
    s.faders[1].channel = "";        // nothing assigned
    // Upper case makes this word longer, as ß becomes SS; changing letter by letter in ASCII would
    // not give STRASSE.
    s.faders[2].channel = "Straße";  // full case mapping
    s.volumes = {{"Mic", 0.1}, {"Music", 0.9}};
    for (int i = 0; i < 41; ++i) s.profiles.push_back(fmt::format("Profile {}", i));
    // Put at the front so that the cap, which keeps the first 40, can't cut these two off.
    s.profiles.insert(s.profiles.begin(), {"My-Show", "my show"});
    f.lists.goxlr = s;
    GroupBody b = build_goxlr(f);

    const Json mutes = row_of(b, "goxlr_mutes")["items"];
    // Without a channel the fader's own name stands in, and it is not put in upper case as a
    // channel would be; only the badge is.
    EXPECT_EQ(mutes[1]["label"], "Mute fader B (Fader B)");
    EXPECT_EQ(mutes[1]["tile"]["style"]["label"], "Fader B");
    EXPECT_EQ(mutes[1]["tile"]["style"]["badge"], "FADER B");
    EXPECT_EQ(mutes[1]["tile"]["triggers"]["down"][0]["settings"]["fader"], "B");
    EXPECT_EQ(mutes[1]["tile"]["feedback"][0]["when"], "goxlr.fader.b.muted");
    EXPECT_EQ(mutes[2]["label"], "Mute fader C (STRASSE)");

    EXPECT_EQ(ids_of(row_of(b, "goxlr_volumes")["items"]),
              (std::vector<std::string>{"goxlr_volume_mic", "goxlr_volume_music"}));

    const Json profiles = row_of(b, "goxlr_profiles")["items"];
    ASSERT_EQ(profiles.size(), 40u);
    // Two profiles whose names give one slug: both kept, an id each.
    EXPECT_EQ(profiles[0]["id"], "goxlr_profile_" + key_segment(profiles[0]["label"].get<std::string>(), true));
    EXPECT_EQ(profiles[1]["id"], "goxlr_profile_" + key_segment("my show", true));
    EXPECT_NE(profiles[0]["id"], profiles[1]["id"]);
    EXPECT_EQ(profiles[1]["tile"]["triggers"]["down"][0]["settings"]["profile"], "my show");
    // The status holds 45 profiles: the two put in front, the two of the full device, then Profile
    // 0 to 40. Profile i is therefore at index i + 4, and the last one kept, index 39, is Profile
    // 35.
    EXPECT_EQ(profiles[39]["label"], "Profile 35");
}

// Long profile names: each item shows the name's first 64 characters and
// loads the whole name; a name longer than the profile verb takes gets none.
TEST(GoxlrGroup, LongProfileNamesShowCutAndLoadWhole) {
    // 8 + 70 makes 78 characters, so a cut at 64 falls inside the part both names share and their
    // labels come out the same.
    const std::string head = "Profile " + std::string(70, 'p');
    LibraryFixture f;
    GoxlrStatus s = full_device();
    // The name of 129 characters stands between the other two, to show that leaving it out doesn't
    // stop the one after it. Those two have 84 and 85 characters.
    s.profiles = {head + " first", std::string(129, 'x'), head + " second"};
    f.lists.goxlr = s;
    const Json profiles = row_of(build_goxlr(f), "goxlr_profiles")["items"];
    ASSERT_EQ(profiles.size(), 2u);
    // The labels are equal, so the ids can't be made from the shown text alone.
    EXPECT_NE(profiles[0]["id"], profiles[1]["id"]);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(profiles[i]["label"], head.substr(0, 64));
        EXPECT_EQ(profiles[i]["tile"]["style"]["label"], head.substr(0, 64));
        // Item i belongs to profile 2 * i: item 0 to profile 0 and item 1 to profile 2, as profile
        // 1 got no item.
        EXPECT_EQ(profiles[i]["tile"]["triggers"]["down"][0]["settings"]["profile"], s.profiles[2 * i]);
    }
}
