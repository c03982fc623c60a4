// This PC's sound rows from sound pictures: where they go in the group, the
// device, fader, mute and app item forms, the headphone icon, and the caps.
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "library/groups/pc.hpp"
#include "library/groups/pc_sound.hpp"
#include "support/library_fixture.hpp"
#include "support/json_text.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Checks the rows that sound devices and playing apps add to the group pc_group builds. Most tests
// put a SoundSnapshot in the fixture's lists.sound, build the group and compare row ids or item
// JSON, so the snapshot has to be assigned before the build. The icon test and the app item test
// call the item builders directly and need no fixture. Expected ids and state keys are made with
// sound_key_id itself, so these tests tie the builders to that function, and one regular
// expression pins the shape of what it returns.
GroupBody build_pc_sound_rows(const LibraryFixture& f) { return f.group(&pc_group); }

// The ten row ids that must stand in front of any sound row, in order. Each placement case appends
// its own tail to a copy, so a change to the head of the group is made here once.
const std::vector<std::string> kHead = {"pc_apps",  "pc_files", "pc_keys",   "pc_media", "pc_mouse",
                                        "pc_windows", "pc_power", "pc_clock", "pc_timers", "pc_stats"};

}  // namespace

TEST(PcSoundRows, InsertedAfterTheTenthRowAndBeforeTheBlank) {
    struct Case {
        // picture says whether a snapshot is set at all; the other three flags are read only when
        // it is true.
        bool picture, outputs, inputs, apps;
        std::vector<std::string> tail;
    };
    // Microphones come before outputs and apps come last, whatever order the snapshot is filled
    // in. The first two cases tell no snapshot from an empty one: both must leave pc_blank
    // directly after the head.
    const Case cases[] = {
        {false, false, false, false, {"pc_blank"}},
        {true, false, false, false, {"pc_blank"}},
        {true, true, false, false, {"pc_sound_out", "pc_blank"}},
        {true, false, true, false, {"pc_sound_in", "pc_blank"}},
        {true, true, false, true, {"pc_sound_out", "pc_sound_apps", "pc_blank"}},
        {true, false, false, true, {"pc_sound_apps", "pc_blank"}},
        {true, true, true, true, {"pc_sound_in", "pc_sound_out", "pc_sound_apps", "pc_blank"}},
    };
    for (const Case& c : cases) {
        LibraryFixture f;
        if (c.picture) {
            SoundSnapshot s;
            if (c.outputs) s.outputs = {{"alsa_output.alpha", "Alpha"}};
            if (c.inputs) s.inputs = {{"alsa_input.mic", "Mic"}};
            if (c.apps) s.apps = {AppSound{"paplay", "paplay"}};
            f.lists.sound = s;
        }
        std::vector<std::string> rows = kHead;
        rows.insert(rows.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(ids_of(build_pc_sound_rows(f).rows), rows) << c.outputs << c.inputs << c.apps;
    }
}

TEST(PcSoundRows, DeviceFaderAndMuteItems) {
    LibraryFixture f;
    SoundSnapshot s;
    s.outputs = {{"alsa_output.alpha", "Alpha"}};
    s.inputs = {{"mic-1", "Mic"}};
    f.lists.sound = s;
    GroupBody b = build_pc_sound_rows(f);
    const std::string out_key = sound_key_id("alsa_output.alpha");
    // regex_match tests the whole string, so the key is a d and twelve lower-case hex digits, 13
    // characters. It stops the test here because the expected ids below are built from it.
    ASSERT_TRUE(std::regex_match(out_key, std::regex("d[0-9a-f]{12}"))) << out_key;
    const Json out = by_id(b.rows, "pc_sound_out");
    EXPECT_EQ(out["name"], "Speakers and headphones");
    // K stands for the key, known only at run time. The raw device id appears in the action's
    // settings alone, while ids and state keys use the key.
    Json expected = J(R"([
      {"id":"pc_sound_out_K","label":"Alpha","size":[1,1],"tile":{"kind":"button","style":{"label":"Alpha","icon":"speaker"},
        "triggers":{"down":[{"action":"sound.output","v":1,"settings":{"device":"alsa_output.alpha","name":"Alpha"}}]},
        "feedback":[{"when":"sound.out.K.default","set":{"on":true,"bg":"#3DE0A0"}}]}},
      {"id":"pc_sound_out_volume","label":"Speaker volume","size":[5,1],"tile":{"kind":"fader",
        "style":{"label":"Speaker volume","dir":"side"},
        "value":{"read":"sound.out.volume","write":{"action":"sound.volume","v":1,"settings":{"kind":"out"}}}}},
      {"id":"pc_sound_out_mute","label":"Mute speakers","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Mute speakers","icon":"speaker"},
        "triggers":{"down":[{"action":"sound.mute","v":1,"settings":{"kind":"out","do":"toggle"}}]},
        "feedback":[{"when":"sound.out.muted","set":{"on":true,"bg":"#EF4444","icon":"speaker_off"}}]}}])");
    // Only the device item carries the key. The fader and the mute act on the kind "out" as a
    // whole, so their ids and state keys are fixed.
    expected[0]["id"] = "pc_sound_out_" + out_key;
    expected[0]["tile"]["feedback"][0]["when"] = "sound.out." + out_key + ".default";
    EXPECT_EQ(out["items"], expected);

    const Json in = by_id(b.rows, "pc_sound_in");
    EXPECT_EQ(in["name"], "Microphones");
    ASSERT_EQ(in["items"].size(), 3u);
    EXPECT_EQ(in["items"][0]["id"], "pc_sound_in_" + sound_key_id("mic-1"));
    EXPECT_EQ(in["items"][0]["tile"]["triggers"]["down"][0]["action"], "sound.input");
    EXPECT_EQ(in["items"][0]["tile"]["style"]["icon"], "mic");
    EXPECT_EQ(in["items"][1]["label"], "Mic volume");
    EXPECT_EQ(in["items"][1]["tile"]["value"]["write"]["settings"], J(R"({"kind":"in"})"));
    EXPECT_EQ(in["items"][2]["label"], "Mute mic");
    EXPECT_EQ(in["items"][2]["tile"]["feedback"][0]["set"]["icon"], "mic_off");
    EXPECT_EQ(in["items"][2]["tile"]["style"]["icon"], "mic");
}

TEST(PcSoundRows, HeadphonesIconOnlyForOutputsNamingThem) {
    struct Case {
        bool out;
        const char* name;
        const char* icon;
    };
    // The match ignores case and finds the word inside a longer one, as in Superheadphonesx.
    // "Headphone jack" shows that the singular is enough, and an input keeps its mic icon whatever
    // its name says.
    const Case cases[] = {
        {true, "USB HEADPHONES", "headphones"}, {true, "Headphone jack", "headphones"},
        {true, "Superheadphonesx", "headphones"}, {true, "Headset", "speaker"},
        {false, "Headphone mic", "mic"},
    };
    for (const Case& c : cases) {
        const SoundDevice d{"id", c.name};
        // The span covers the single local device, which outlives the call.
        const Json items = sound_device_items_build(std::span(&d, 1), c.out ? "out" : "in", c.out ? "speaker" : "mic");
        EXPECT_EQ(items[0]["tile"]["style"]["icon"], c.icon) << c.name;
    }
}

TEST(PcSoundRows, CapsAndIdsFromTheKeyText) {
    LibraryFixture f;
    SoundSnapshot s;
    // One more than the cap: 30 of 31 outputs are kept, and with the fader and the mute that makes
    // 32 items. Index 29 is then sink29, and the fader follows at 30.
    for (int i = 0; i < 31; ++i) s.outputs.push_back({fmt::format("sink{}", i), "Same name"});
    // One more than the cap here too: 40 of 41 apps are kept at two items each, which gives 80.
    // Index 79 is 39 * 2 + 1, the mute of app39.
    for (int i = 0; i < 41; ++i) s.apps.push_back(AppSound{fmt::format("app{}", i), fmt::format("App {}", i)});
    f.lists.sound = s;
    GroupBody b = build_pc_sound_rows(f);
    const Json out = by_id(b.rows, "pc_sound_out")["items"];
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(out[29]["id"], "pc_sound_out_" + sound_key_id("sink29"));
    EXPECT_NE(out[0]["id"], out[1]["id"]);  // the same name, two devices
    EXPECT_EQ(out[30]["id"], "pc_sound_out_volume");
    const Json apps = by_id(b.rows, "pc_sound_apps");
    EXPECT_EQ(apps["name"], "Each app's volume");
    ASSERT_EQ(apps["items"].size(), 80u);
    EXPECT_EQ(apps["items"][79]["id"], "pc_sound_app_" + sound_key_id("app39") + "_mute");
}

TEST(PcSoundRows, AppFaderAndMute) {
    Json items = Json::array();
    // The builder appends to the array it is given, fader first and mute second, so this app fills
    // indexes 0 and 1 and the next one 2 and 3.
    app_sound_items_build(AppSound{"paplay", "Player"}, items);
    app_sound_items_build(AppSound{"x", ""}, items);
    const std::string k = sound_key_id("paplay");
    Json expected = J(R"([
      {"id":"pc_sound_app_K_volume","label":"Player volume","size":[5,1],"tile":{"kind":"fader",
        "style":{"label":"Player","dir":"side"},"label_from":"sound.app.K.name",
        "value":{"read":"sound.app.K.volume","write":{"action":"sound.app_volume","v":1,"settings":{"app":"paplay","name":"Player"}}}}},
      {"id":"pc_sound_app_K_mute","label":"Mute Player","size":[1,1],"tile":{"kind":"button",
        "style":{"label":"Player","icon":"speaker"},
        "triggers":{"down":[{"action":"sound.app_mute","v":1,"settings":{"app":"paplay","name":"Player","do":"toggle"}}]},
        "feedback":[{"when":"sound.app.K.muted","set":{"on":true,"bg":"#EF4444","icon":"speaker_off"}}]}}])");
    std::string text = expected.dump();
    // Each search starts again from the front. It ends because the inserted key holds no capital
    // K; the separators in the pattern keep the two replacements to state keys and to ids.
    for (size_t at; (at = text.find(".K.")) != std::string::npos;) text.replace(at, 3, "." + k + ".");
    for (size_t at; (at = text.find("_K_")) != std::string::npos;) text.replace(at, 3, "_" + k + "_");
    EXPECT_EQ(items[0], Json::parse(text)[0]);
    EXPECT_EQ(items[1], Json::parse(text)[1]);
    // An empty name is joined in as it is, with no fallback to the app's id.
    EXPECT_EQ(items[2]["label"], " volume");
    EXPECT_EQ(items[3]["label"], "Mute ");
    EXPECT_EQ(items[3]["tile"]["style"]["label"], "");
}
