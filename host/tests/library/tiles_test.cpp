// The item and tile builders against their Parts' forms: each case the
// builder's call and the item or piece it must give, member by member.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "deck/deck_names.hpp"
#include "library/tiles.hpp"
#include "support/library_fixture.hpp"
#include "support/json_text.hpp"

using namespace morvik;
using namespace morvik::test;

namespace {

// Calls the item and tile builders and compares their JSON with expected text. J parses that text,
// so its spacing and member order carry no meaning, and this helper does the same for the settings
// handed to a builder. The first test is one table of calls and results. The second checks what
// comparing parsed values cannot show, namely the written member order and the kind of number. The
// last covers the reading of a state value as text with a fallback.
Json settings(const char* text) { return J(text); }

}  // namespace

// Much of the table is about lights. Without a pair the "feedback" member is missing altogether;
// with one it holds a single entry with the key to watch and the colour to set. lib_tile_live_when
// adds the twitch.live light when its flag is true and none when it is false. lib_item_set_lit
// replaces a light instead of adding a second: the tile starts with key "a" in #000000 and ends
// with just twitch.shield in #A855F7.
TEST(LibraryTiles, BuildersGiveTheirForms) {
    // A new builder needs one more row here: a name for the failure message, the call itself and
    // the form it must give.
    struct Case {
        const char* what;
        // The builders run while the table is being filled, before the first comparison. One that
        // throws ends the test with no row checked.
        Json got;
        // Kept as text and parsed in the loop, so a malformed form shows up there and not while
        // the table is built.
        const char* want;
    };
    // Item ids are built from the slug, but settings carry the raw id that the other program
    // knows: the Firebot row gives fb_c_9_reset beside "counter":"c-9". Values without content
    // differ too: null settings stay null, a vMix function without an input drops "input" and
    // "name", and an empty action list leaves out "triggers". A REAPER command number is sent as
    // text, "40364", while a track number stays a number. Step badges are upper-cased as UTF-8, so
    // "Fo\xC3\x9F" becomes "FOSS".
    const Case cases[] = {
        {"item of a wide tile", library_item("cal", "Calendar", {5, 3}, J(R"({"kind":"calendar"})")),
         R"({"id":"cal","label":"Calendar","size":[5,3],"tile":{"kind":"calendar"}})"},
        {"button without a pair", lib_tile_button("b", "B", "bolt", "x.y", settings(R"({"a":1})")),
         R"({"id":"b","label":"B","size":[1,1],"tile":{"kind":"button","style":{"label":"B","icon":"bolt"},
            "triggers":{"down":[{"action":"x.y","v":1,"settings":{"a":1}}]}}})"},
        {"button with a pair", lib_tile_button_owned("obs_record", "Record", "record", "obs.record",
                                                     settings(R"({"do":"toggle"})"), LitPair{"obs.recording", "#EF4444"}),
         R"({"id":"obs_record","label":"Record","size":[1,1],"tile":{"kind":"button","style":{"label":"Record","icon":"record"},
            "triggers":{"down":[{"action":"obs.record","v":1,"settings":{"do":"toggle"}}]},
            "feedback":[{"when":"obs.recording","set":{"on":true,"bg":"#EF4444"}}]}})"},
        {"live flag set", lib_tile_live_when("twitch_marker", "Marker", "bolt", "twitch.marker",
                                             settings(R"({"description":""})"), true),
         R"({"id":"twitch_marker","label":"Marker","size":[1,1],"tile":{"kind":"button","style":{"label":"Marker","icon":"bolt"},
            "triggers":{"down":[{"action":"twitch.marker","v":1,"settings":{"description":""}}]},
            "feedback":[{"when":"twitch.live","set":{"on":true,"bg":"#A855F7"}}]}})"},
        {"live flag clear", lib_tile_live_when("twitch_chat", "Chat message", "text", "twitch.chat", settings("{}"), false),
         R"({"id":"twitch_chat","label":"Chat message","size":[1,1],"tile":{"kind":"button","style":{"label":"Chat message","icon":"text"},
            "triggers":{"down":[{"action":"twitch.chat","v":1,"settings":{}}]}}})"},
        {"badged without expression", lib_tile_badged("ir_chat_1", "Chat macro 1", "text", "ir.chat", settings(R"({"n":1})")),
         R"({"id":"ir_chat_1","label":"Chat macro 1","size":[1,1],"tile":{"kind":"button",
            "style":{"label":"Chat macro 1","icon":"text","badge":"IRACING"},
            "triggers":{"down":[{"action":"ir.chat","v":1,"settings":{"n":1}}]}}})"},
        {"badged with expression", lib_tile_badged("ir_pit_fuel", "Add fuel", "power", "ir.pit", settings("{}"), "ir.pit.fuel"),
         R"({"id":"ir_pit_fuel","label":"Add fuel","size":[1,1],"tile":{"kind":"button",
            "style":{"label":"Add fuel","icon":"power","badge":"IRACING"},
            "triggers":{"down":[{"action":"ir.pit","v":1,"settings":{}}]},
            "feedback":[{"when":"ir.pit.fuel","set":{"on":true,"bg":"#3DE0A0"}}]}})"},
        {"hotkey", lib_tile_hotkey("acc_limiter", "Pit limiter", "acc.pit_limiter", "#F59E0B"),
         R"({"id":"acc_limiter","label":"Pit limiter","size":[1,1],"setup":true,"tile":{"kind":"button",
            "style":{"label":"Pit limiter","icon":"power","badge":"ACC"},
            "triggers":{"down":[{"action":"system.hotkey","v":1,"settings":{"keys":"","hold_ms":80}}]},
            "feedback":[{"when":"acc.pit_limiter","set":{"on":true,"bg":"#F59E0B"}}]}})"},
        {"media key", lib_tile_media("volume_up", "PC volume up", "vol_up"),
         R"({"id":"pc_media_volume_up","label":"PC volume up","size":[1,1],"tile":{"kind":"button",
            "style":{"label":"PC volume up","icon":"vol_up"},
            "triggers":{"down":[{"action":"system.media","v":1,"settings":{"key":"volume_up"}}]}}})"},
        {"read-out", lib_tile_label("ir_position", "Position", "P{ir.position}", "POSITION"),
         R"({"id":"ir_position","label":"Position","size":[1,1],"tile":{"kind":"button",
            "style":{"label":"P{ir.position}","badge":"POSITION"}}})"},
        {"read-out b", lib_tile_label_b("altitude", "Altitude", "{xp.altitude} ft", "ALTITUDE"),
         R"({"id":"xp_altitude","label":"Altitude","size":[1,1],"tile":{"kind":"button",
            "style":{"label":"{xp.altitude} ft","badge":"ALTITUDE"}}})"},
        {"ha entity lit", lib_tile_ha_entity("light_desk", "", "Desk", J(R"({"label":"Desk"})"),
                                             Json::array({lib_ha_call_action({"light.desk", "Desk"}, "toggle")}), true),
         R"({"id":"ha_light_desk","label":"Desk","size":[1,1],"tile":{"kind":"button","style":{"label":"Desk"},
            "triggers":{"down":[{"action":"ha.call","v":1,"settings":{"entity":"light.desk","name":"Desk","do":"toggle"}}]},
            "feedback":[{"when":"ha.entity.light_desk.on","set":{"on":true,"bg":"#F59E0B"}}]}})"},
        {"ha read-out", lib_tile_ha_entity("sensor_t", "_warmer", "T", J(R"({"label":"{ha.entity.sensor_t.state}"})"),
                                           Json::array(), false),
         R"({"id":"ha_sensor_t_warmer","label":"T","size":[1,1],"tile":{"kind":"button",
            "style":{"label":"{ha.entity.sensor_t.state}"}}})"},
        {"mix it up take", lib_tile_mixitup_counter("deaths", "Deaths", "take", "Take 1 from Deaths", "-1", -1, "add"),
         R"({"id":"mu_deaths_take","label":"Take 1 from Deaths","size":[1,1],"tile":{"kind":"button",
            "style":{"label":"Deaths","badge":"-1"},
            "triggers":{"down":[{"action":"mixitup.counter","v":1,"settings":{"counter":"Deaths","name":"Deaths","value":-1,"do":"add"}}]}}})"},
        {"firebot reset", lib_tile_firebot_counter("c_9", {"c-9", "Wins"}, "reset", "Reset Wins", "RESET", 0, "set"),
         R"({"id":"fb_c_9_reset","label":"Reset Wins","size":[1,1],"tile":{"kind":"button",
            "style":{"label":"Wins","badge":"RESET"},
            "triggers":{"down":[{"action":"firebot.counter","v":1,"settings":{"counter":"c-9","name":"Wins","value":0,"do":"set"}}]}}})"},
        {"firebot queue", lib_triggers_firebot_queue({"q1", "Alerts"}, "clear"),
         R"({"down":[{"action":"firebot.queue","v":1,"settings":{"queue":"q1","name":"Alerts","do":"clear"}}]})"},
        {"reaper action", lib_tile_reaper_action("reaper_click", "Metronome", "music", 40364,
                                                 LitPair{"reaper.metronome", "#3DE0A0"}),
         R"({"id":"reaper_click","label":"Metronome","size":[1,1],"tile":{"kind":"button",
            "style":{"label":"Metronome","icon":"music"},
            "triggers":{"down":[{"action":"reaper.action","v":1,"settings":{"command":"40364"}}]},
            "feedback":[{"when":"reaper.metronome","set":{"on":true,"bg":"#3DE0A0"}}]}})"},
        {"reaper track", lib_tile_reaper_track(12, "Drums", "solo", "Solo", "soloed", "#F59E0B"),
         R"({"id":"reaper_t12_solo","label":"Solo Drums","size":[1,1],"tile":{"kind":"button",
            "style":{"label":"Drums","badge":"SOLO"},
            "triggers":{"down":[{"action":"reaper.track","v":1,"settings":{"track":12,"do":"solo","name":"Drums"}}]},
            "feedback":[{"when":"reaper.track.12.soloed","set":{"on":true,"bg":"#F59E0B"}}]}})"},
        {"vmix without input", lib_triggers_vmix_function("Cut"),
         R"({"down":[{"action":"vmix.function","v":1,"settings":{"function":"Cut"}}]})"},
        {"vmix with input", lib_vmix_function_settings("PreviewInput", LibVmixInputRef{"k-1", "Cam"}),
         R"({"down":[{"action":"vmix.function","v":1,"settings":{"function":"PreviewInput","input":"k-1","name":"Cam"}}]})"},
        {"streamer.bot group", lib_sb_group_row("Alerts & Raids", key_segment("Alerts & Raids"), Json::array()),
         R"({"id":"sb_group_alerts_raids","name":"Alerts & Raids","hidden":false,"items":[]})"},
        {"set lit replaces", lib_item_set_lit(lib_tile_button("t", "T", "bolt", "twitch.x", settings("{}"), LitPair{"a", "#000000"}),
                                              "twitch.shield"),
         R"({"id":"t","label":"T","size":[1,1],"tile":{"kind":"button","style":{"label":"T","icon":"bolt"},
            "triggers":{"down":[{"action":"twitch.x","v":1,"settings":{}}]},
            "feedback":[{"when":"twitch.shield","set":{"on":true,"bg":"#A855F7"}}]}})"},
        {"mcu button", lib_triggers_mcu_button(settings(R"({"button":"play"})")),
         R"({"down":[{"action":"mcu.button","v":1,"settings":{"button":"play"}}]})"},
        {"null settings stay null", lib_triggers_down_v1("goxlr.mute", Json()),
         R"({"down":[{"action":"goxlr.mute","v":1,"settings":null}]})"},
        {"webcam step badge upper-cased", webcam_step_item_build({"cam", "Cam"}, "focus", "Fo\xC3\x9F", "auto", "Auto focus", "check"),
         R"({"id":"webcam_cam_focus_auto","label":"Auto focus","size":[1,1],"tile":{"kind":"button",
            "style":{"label":"Auto focus","icon":"check","badge":"FOSS"},
            "triggers":{"down":[{"action":"webcam.adjust","v":1,"settings":{"camera":"Cam","control":"focus","do":"auto"}}]}}})"},
    };
    // EXPECT and not ASSERT, so one wrong form does not hide the rows after it.
    for (const Case& c : cases) EXPECT_EQ(c.got, J(c.want)) << c.what;
}

// Equality of parsed JSON ignores member order and treats -1 and -1.0 as equal, so the table above
// would miss a change in either. This test looks at the written text and at the number kinds
// themselves.
TEST(LibraryTiles, WrittenWithMembersInKeyOrderAndNumbersInTheirForms) {
    // The members come out sorted by name, "action", "settings", "v", whatever order the builder
    // added them in. Anything that compares or stores the written text depends on that.
    EXPECT_EQ(json_dump(lib_triggers_down_v1("goxlr.mute", J(R"({"fader":"A"})"))),
              R"({"down":[{"action":"goxlr.mute","settings":{"fader":"A"},"v":1}]})");
    // The badge text "-1" and the amount -1 are separate arguments. The first is shown on the tile
    // and the second goes into the settings, so they have to be kept in step by the caller.
    Json mu = lib_tile_mixitup_counter("d", "D", "take", "x", "-1", -1, "add");
    // A floating value would be written as -1.0 and still pass an equality check against -1.
    EXPECT_TRUE(mu["tile"]["triggers"]["down"][0]["settings"]["value"].is_number_integer());
    EXPECT_EQ(mu["tile"]["triggers"]["down"][0]["settings"]["value"].get<int64_t>(), -1);
    // A signed 3 equals an unsigned 3, so the kind has to be asked for directly. The counter above
    // needs a signed kind because it can be negative.
    EXPECT_TRUE(lib_tile_reaper_track(3, "T", "mute", "Mute", "muted", "#EF4444")["tile"]["triggers"]["down"][0]
                    ["settings"]["track"]
                        .is_number_unsigned());
}

// The fallback stands in for a missing key and for a value of another type alike, so a caller
// cannot tell the two apart from the result.
TEST(LibraryTiles, StateTextOrTakesOnlyText) {
    LibraryFixture f;
    // Empty text is still text: it comes back as it is, and the fallback is not used. A caller
    // that wants a default for empty text has to check for that itself.
    f.set("a.empty", "");
    // Numbers and flags are not turned into text, so this gives "d" and not "4".
    f.set("a.num", Json(4));
    f.set("a.flag", true);
    f.set("a.text", "Mic");
    EXPECT_EQ(state_text_or(f.tree, "a.empty", "d"), "");
    EXPECT_EQ(state_text_or(f.tree, "a.num", "d"), "d");
    EXPECT_EQ(state_text_or(f.tree, "a.flag", "d"), "d");
    // This key was not set above, which makes it the missing case.
    EXPECT_EQ(state_text_or(f.tree, "a.none", "d"), "d");
    EXPECT_EQ(state_text_or(f.tree, "a.text", "d"), "Mic");
}
