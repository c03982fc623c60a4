/*
 * Checks how messages from the engine end up as keys in a StateTree. The tests feed JSON to the
 * apply functions for levels, snapshots, changes and published topics, then read the keys back
 * through the fixture. Bad indexes, types and names sit beside good ones, so the tests pin what
 * must stay unwritten as well as what must appear. A table of state_changed frames is applied
 * twice, once through the full JSON parse and once through the event reader, and both trees must
 * come out equal. Where voice keys are checked, the catalog is published before the persona data
 * that refers to it.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "engine/engine_mirror.hpp"
#include "engine/engine_protocol.hpp"
#include "ir/taper.hpp"
#include "state/state.hpp"
#include "support/json_text.hpp"

using namespace morvik;

namespace {

// GoogleTest builds a new fixture for each test, so every test starts from an untouched tree and
// no key can leak in from another one.
struct Mirror : ::testing::Test {
    StateTree t = state_new();
    const Json* get(const std::string& k) { return state_get(t, k); }
    bool has(const std::string& k) { return get(k) != nullptr; }
    // A missing key becomes the text "<absent>", so a comparison against it fails with a readable
    // message instead of dereferencing a null pointer.
    Json val(const std::string& k) { return get(k) ? *get(k) : Json("<absent>"); }
};

// Wraps a voice list in the version 1 envelope. The version matters: PublishedTopicsAreCachedOnce
// shows that a payload with another version, or with none, is ignored.
Json catalog(Json voices) { return Json{{"v", 1}, {"voices", std::move(voices)}}; }

}  // namespace

TEST_F(Mirror, LevelsWriteMetersOnly) {
    // The arrays mix good and bad entries. The nine input peaks overrun the seven channels, and
    // "x" at index 2 must not shift the later values. The persona_live list holds channel numbers
    // rather than flags, so 9 and -1 are out of range and 2.0 is not an integer.
    engine_apply_levels(t, J(R"({"type":"levels",
        "input_peak_db":[-1,-2,"x",-4,-5,-6,-7,-8,-9],
        "output_peak_db":[-10.5],
        "persona_live":[1,4,9,-1,2.0],
        "hw_latency_ms":12,
        "input_clips":[0,0.5,true,false]})"));
    for (int i = 0; i < 7; ++i) {
        if (i == 2) {
            EXPECT_FALSE(has("mixer.ch.2.peak_db"));  // the text keeps its index
        }
        else EXPECT_EQ(val(fmt::format("mixer.ch.{}.peak_db", i)), Json(-1.0 - i));
    }
    EXPECT_FALSE(has("mixer.ch.7.peak_db"));
    // The frame carries the integer -1, but the tree must hold a floating-point number, so the
    // stored type is checked as well as the value.
    EXPECT_TRUE(val("mixer.ch.0.peak_db").is_number_float());
    EXPECT_EQ(val("mixer.out.0.peak_db"), Json(-10.5));
    EXPECT_FALSE(has("mixer.out.1.peak_db"));
    // Channels missing from the list are written as false, not left absent. Only 1 and 4 survive
    // from [1,4,9,-1,2.0].
    for (int c = 0; c < 7; ++c) EXPECT_EQ(val(fmt::format("persona.ch.{}.live", c)), Json(c == 1 || c == 4));
    EXPECT_EQ(val("engine.latency_ms"), Json(12.0));
    // A clip entry may be a number or a boolean: 0 gives false, 0.5 gives true, and booleans pass
    // through. The array has four entries, so channel 4 gets no key.
    EXPECT_EQ(val("mixer.ch.0.clip"), Json(false));
    EXPECT_EQ(val("mixer.ch.1.clip"), Json(true));
    EXPECT_EQ(val("mixer.ch.2.clip"), Json(true));
    EXPECT_EQ(val("mixer.ch.3.clip"), Json(false));
    EXPECT_FALSE(has("mixer.ch.4.clip"));
    // Meter writes are tracked apart from ordinary ones. They must leave changed and change_count
    // alone and show up in changed_meters instead.
    EXPECT_TRUE(t.changed.empty());
    EXPECT_EQ(t.change_count, 0u);
    EXPECT_TRUE(t.changed_meters.contains("mixer.ch.0.peak_db"));

    // An empty list is a full statement that nobody is live, so channels 1 and 4 must drop back to
    // false.
    engine_apply_levels(t, J(R"({"persona_live":[]})"));
    for (int c = 0; c < 7; ++c) EXPECT_EQ(val(fmt::format("persona.ch.{}.live", c)), Json(false));
}

TEST_F(Mirror, SnapshotFillsMixerAndPersonaKeys) {
    engine_apply_publish(t, "persona_catalog", catalog(J(R"([{"id":"robot","name":"Robot","kind":"dsp"}])")));
    // Read after the catalog is published, so that any step caused by the catalog is not counted
    // in the rise of three checked below.
    uint64_t rev = t.layout_rev;
    engine_apply_snapshot(t, J(R"({"type":"state_snapshot",
        "channels":[{"volume":1.0,"muted":true},{"soloed":true,"volume":"loud"},{"volume":0.01}],
        "outputs":[{},{},{},{},{"muted":true,"volume":0.0},{},{},{},{},{}],
        "routes":[{"channel":0,"strip":1,"enabled":true,"gain":1.0},
                  {"channel":1,"strip":2,"enabled":true,"gain":0.01},
                  {"channel":2,"strip":12,"enabled":true},
                  {"channel":"3","strip":0,"enabled":true}],
        "persona":[{"enabled":true,"dspVoiceId":"robot"},{"enabled":false,"voiceId":"x"}]})"));
    EXPECT_EQ(t.layout_rev, rev + 3);  // engine seen, snapshot seen, the output count
    EXPECT_TRUE(t.snapshotted);
    EXPECT_EQ(val("engine.state_protocol"), Json(true));

    EXPECT_EQ(val("mixer.ch.0.volume"), Json(fader_from_amplitude(1.0)));
    EXPECT_EQ(val("mixer.ch.0.muted"), Json(true));
    // A field missing from a listed channel takes its default, here false. Channel 3 is not listed
    // in the snapshot at all, so it gets no keys.
    EXPECT_EQ(val("mixer.ch.0.soloed"), Json(false));
    EXPECT_EQ(val("mixer.ch.1.volume"), Json(fader_from_amplitude(1.0)));  // not a number: unity
    EXPECT_EQ(val("mixer.ch.1.soloed"), Json(true));
    // The fader scale is not linear: an amplitude of 0.01 sits at 0.2085, while unity sits at
    // 0.78, as the route gains below show.
    EXPECT_DOUBLE_EQ(val("mixer.ch.2.volume").get<double>(), 0.2085);
    EXPECT_FALSE(has("mixer.ch.3.volume"));

    // The count is the length of the outputs array, so empty objects count too. Ten outputs go
    // with a hardware count of 4.
    EXPECT_EQ(t.engine_outputs, 10u);
    EXPECT_EQ(val("mixer.hw_count"), Json(4u));
    EXPECT_EQ(val("mixer.out.4.muted"), Json(true));
    EXPECT_EQ(val("mixer.out.4.volume"), Json(0.0));
    // Walks the whole grid of 7 channels by 12 strips. The engine reported ten outputs, so strips
    // 10 and 11 must have no route keys, while all lower strips must have both keys even when the
    // snapshot lists no route for them.
    for (int c = 0; c < 7; ++c)
        for (int o = 0; o < 12; ++o) {
            std::string on = fmt::format("mixer.route.{}.{}.on", c, o);
            std::string gain = fmt::format("mixer.route.{}.{}.gain", c, o);
            if (o >= 10) {
                EXPECT_FALSE(has(on)) << on;
                continue;
            }
            // Of the four routes sent, two count. Strip 12 is out of range and the channel "3" is
            // text, so neither may switch anything on.
            bool listed = (c == 0 && o == 1) || (c == 1 && o == 2);
            EXPECT_EQ(val(on), Json(listed)) << on;
            if (c == 1 && o == 2) {
                EXPECT_DOUBLE_EQ(val(gain).get<double>(), 0.2085);
            }
            else EXPECT_EQ(val(gain), Json(0.78)) << gain;  // unity and missing routes sit on the mark
        }

    EXPECT_EQ(val("persona.ch.0.enabled"), Json(true));
    EXPECT_EQ(val("persona.ch.0.voice_id"), Json("robot"));
    EXPECT_EQ(val("persona.ch.0.voice.robot.on"), Json(true));
    EXPECT_EQ(val("persona.ch.0.voice_name"), Json("Robot"));
    EXPECT_EQ(val("persona.ch.1.enabled"), Json(false));
    // The entry's position in the persona array is its channel. A voiceId is remembered even
    // though the channel is off.
    EXPECT_EQ(t.persona_voice_ids[1], "x");
    EXPECT_EQ(t.persona_enabled[1], 0);
    EXPECT_EQ(val("persona.ch.1.voice.robot.on"), Json(false));
    // The value 2 stands beside 0 for off, so a channel the engine has not reported can be told
    // from one that is off. Voice keys are held back while it is unknown.
    EXPECT_EQ(t.persona_enabled[2], 2);  // not in the snapshot: still not known
    EXPECT_FALSE(has("persona.ch.2.voice.robot.on"));
    EXPECT_FALSE(has("persona.ch.2.voice_name"));
}

TEST_F(Mirror, SnapshotTakesAppTopicsAndRoutesFollowTheDeckCount) {
    // This snapshot has no outputs array, so the size of the route grid has to come from the
    // published hardware count instead.
    engine_apply_snapshot(t, J(R"({"app":{"outputs":{"v":1,"hw_count":9},"mixer":{"v":1}}})"));
    EXPECT_EQ(t.published_hw_count, 3u);  // 9 is not a count
    // The topic is recorded as received even though its count was refused. "mixer" is not an
    // accepted topic and leaves no trace.
    EXPECT_TRUE(t.engine_topics.contains("outputs"));
    EXPECT_FALSE(t.engine_topics.contains("mixer"));
    // With a count of 3 the grid has nine strips, 0 to 8. This is the last cell of the grid, and
    // strip 9 is the first one outside it.
    EXPECT_EQ(val("mixer.route.6.8.on"), Json(false));
    EXPECT_FALSE(has("mixer.route.0.9.on"));
}

TEST_F(Mirror, ChangesWriteWhatTheEngineReports) {
    struct Case {
        const char* change;
        const char* key;
        Json want;  // "<absent>" when nothing may be written
    };
    // Channels run from 0 to 6 and strips from 0 to 11, so 7 and 12 write nothing. An index given
    // as 2.0 or a flag given as 1 is refused, not converted. A set_route without "enabled" means
    // off, and an output volume of 10 stops at the top of the fader, 1.0.
    const Case cases[] = {
        {R"({"type":"set_mute","channel":2,"muted":true})", "mixer.ch.2.muted", true},
        {R"({"type":"set_mute","channel":7,"muted":true})", "mixer.ch.7.muted", "<absent>"},
        {R"({"type":"set_mute","channel":2.0,"muted":true})", "mixer.ch.2.muted", "<absent>"},
        {R"({"type":"set_mute","channel":2,"muted":1})", "mixer.ch.2.muted", "<absent>"},
        {R"({"type":"set_solo","channel":6,"soloed":true})", "mixer.ch.6.soloed", true},
        {R"({"type":"set_volume","channel":0,"value":0.01})", "mixer.ch.0.volume", fader_from_amplitude(0.01)},
        {R"({"type":"set_mute_output","strip":11,"muted":true})", "mixer.out.11.muted", true},
        {R"({"type":"set_mute_output","strip":12,"muted":true})", "mixer.out.12.muted", "<absent>"},
        {R"({"type":"set_output_volume","strip":3,"value":10})", "mixer.out.3.volume", 1.0},
        {R"({"type":"set_route","channel":1,"strip":4,"enabled":true})", "mixer.route.1.4.on", true},
        {R"({"type":"set_route","channel":1,"strip":4})", "mixer.route.1.4.on", false},
        {R"({"type":"set_route_gain","channel":1,"strip":4,"value":1})", "mixer.route.1.4.gain", 0.78},
        {R"({"type":"set_route_gain","channel":1,"strip":4,"value":0.01})", "mixer.route.1.4.gain", 0.2085},
        {R"({"type":"nonsense","channel":1})", "mixer.ch.1.muted", "<absent>"},
        {R"({"type":5,"channel":1,"muted":true})", "mixer.ch.1.muted", "<absent>"},
    };
    for (const auto& c : cases) {
        // A new tree for each row keeps a key written by one row from hiding a wrong write, or a
        // missing one, in a later row that uses the same key.
        StateTree fresh = state_new();
        engine_apply_change(fresh, J(c.change));
        const Json* got = state_get(fresh, c.key);
        Json g = got ? *got : Json("<absent>");
        // Fader positions are computed, so they may differ from the literal in the last digits.
        // Everything else, including "<absent>", must match exactly.
        if (g.is_number_float() && c.want.is_number_float()) {
            EXPECT_NEAR(g.get<double>(), c.want.get<double>(), 1e-12) << c.change;
        }
        else EXPECT_EQ(g, c.want) << c.change;
    }
}

// A "state_changed" frame of one flat mixer change is read straight from its
// text; every frame leaves the state as reading it whole would, and odd text
// is left to the whole reading.
TEST(MixerFrames, ReadFromTheTextAsTheWholeReadingWould) {
    // One frame, and whether mixer_change_read is expected to take it by itself.
    struct Case {
        const char* frame;
        bool plain;  // read without building its JSON
    };
    // "Plain" is about how the frame is read, not whether the change is valid: channel 7, -1 or
    // 2.0 and a muted of 1 are read plainly, and applying them must still match the whole reading.
    // For the member limit, type, channel and muted plus a to i make twelve, and adding j makes
    // thirteen.
    const Case cases[] = {
        {R"({"type":"state_changed","change":{"type":"set_mute","channel":2,"muted":true}})", true},
        {R"( { "change" : { "muted" : false , "channel" : 6 , "type" : "set_mute" } , "type" : "state_changed" } )", true},
        {R"({"type":"state_changed","seq":7,"note":null,"change":{"type":"set_volume","channel":0,"value":0.25}})", true},
        {R"({"type":"state_changed","change":{"type":"set_volume","channel":1,"value":-0}})", true},
        {R"({"type":"state_changed","change":{"type":"set_volume","channel":1,"value":1.5E-2}})", true},
        {R"({"type":"state_changed","change":{"type":"set_volume","channel":-0,"value":2}})", true},
        {R"({"type":"state_changed","change":{"type":"set_volume","channel":-1,"value":2}})", true},
        {R"({"type":"state_changed","change":{"type":"set_volume","channel":2.0,"value":2}})", true},
        {R"({"type":"state_changed","change":{"type":"set_solo","channel":7,"soloed":true}})", true},
        {R"({"type":"state_changed","change":{"type":"set_mute","channel":3,"muted":1}})", true},
        {R"({"type":"state_changed","change":{"type":"set_mute_output","strip":11,"muted":true}})", true},
        {R"({"type":"state_changed","change":{"type":"set_output_volume","strip":3,"value":10}})", true},
        {R"({"type":"state_changed","change":{"type":"set_route","channel":1,"strip":4}})", true},
        {R"({"type":"state_changed","change":{"type":"set_route","channel":1,"strip":4,"enabled":true}})", true},
        {R"({"type":"state_changed","change":{"type":"set_route_gain","channel":1,"strip":4,"value":1}})", true},
        // Twelve members are read plainly; past that, and a duplicate name
        // among them, the whole reading judges.
        {R"({"type":"state_changed","change":{"type":"set_mute","channel":2,"muted":true,"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1}})", true},
        {R"({"type":"state_changed","change":{"type":"set_mute","channel":2,"muted":true,"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1}})", false},
        {R"({"type":"state_changed","change":{"type":"set_mute","channel":2,"muted":false,"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"muted":true}})", false},
        // Left to the whole reading:
        {R"({"type":"state_changed","change":{"type":"set_mute","channel":2,"channel":3,"muted":true}})", false},
        {R"({"type":"state_changed","change":{"type":"set_mute","channel":02,"muted":true}})", false},
        {R"({"type":"state_changed","change":{"type":"set_volume","channel":1,"value":1e999}})", false},
        {R"({"type":"state_changed","change":{"type":"set_mute","channel":18446744073709551616,"muted":true}})", false},
        {R"({"type":"state_changed","change":{"type":"set_mute","channel":-9223372036854775809,"muted":true}})", false},
        {R"({"type":"state_changed","change":{"type":"set_m\u0075te","channel":2,"muted":true}})", false},
        {R"({"type":"state_changed","change":{"type":"set_mute","channel":2,"muted":true,"x":[1]}})", false},
        {R"({"type":"state_changed","change":{"type":"persona_disable","channel":2}})", false},
        {R"({"type":"state_changed","change":{"type":"set_mute","channel":2,"muted":true}} x)", false},
        {R"({"type":"state_changed","change":{"type":"set_mute","channel":2,"muted":true})", false},
        {R"({"type":"state_changed","type":"levels","change":{"type":"set_mute","channel":2,"muted":true}})", false},
        {R"({"change":{"type":"set_mute","channel":2,"muted":true}})", false},
        {R"({"type":"state_changed","change":{"type":"set_mute","channel":2,"muted":tru}})", false},
        {"\xEF\xBB\xBF{\"type\":\"state_changed\",\"change\":{\"type\":\"set_mute\",\"channel\":2,\"muted\":true}}", false},
    };
    for (const auto& c : cases) {
        // Checked in both directions: a frame marked false must be declined, so that text the
        // short reader cannot judge goes to the full parse.
        EXPECT_EQ(mixer_change_read(c.frame).has_value(), c.plain) << c.frame;
        StateTree whole = state_new(), read = state_new();
        // The reference result. A frame that does not parse, or whose type is not state_changed,
        // leaves this tree new, and the other tree must then stay new too.
        if (auto msg = json_try_parse(c.frame); msg && json_member_str(*msg, "type") &&
                                                 *json_member_str(*msg, "type") == "state_changed")
            if (const Json* change = json_member(*msg, "change")) engine_apply_change(whole, *change);
        // The parsed event carries either a ready mixer change or the full message. Testing mixer
        // first matters, because the change is looked up in the message only when the short
        // reading did not apply.
        if (auto ev = engine_event_parse(c.frame); ev && ev->kind == EngineEventKind::state_changed) {
            if (ev->mixer) engine_apply_mixer_change(read, *ev->mixer);
            else if (const Json* change = json_member(ev->message, "change")) engine_apply_change(read, *change);
        }
        // Compares the complete trees, so a stray write to an unrelated key fails as well as a
        // wrong value.
        EXPECT_EQ(state_to_json(read), state_to_json(whole)) << c.frame;
    }
}

TEST_F(Mirror, PersonaEchoesAndCatalogVoices) {
    // The four voices cover a DSP voice without a name, an id with a capital letter that must get
    // no key, an AI voice, and a name with spaces around it.
    engine_apply_publish(t, "persona_catalog", catalog(J(R"([
        {"id":"robot","kind":"dsp"},
        {"id":"Bad","name":"Capital"},
        {"id":"choir","name":"Choir","kind":"ai"},
        {"id":"deep","name":"  Deep  ","kind":"dsp"}])")));
    // Channel on without a chosen voice: only DSP voices get keys.
    engine_apply_change(t, J(R"({"type":"persona_enable","channel":3,"dspVoiceId":"robot"})"));
    EXPECT_EQ(val("persona.ch.3.enabled"), Json(true));
    EXPECT_EQ(val("persona.ch.3.voice.robot.on"), Json(true));
    EXPECT_EQ(val("persona.ch.3.voice.deep.on"), Json(false));
    EXPECT_FALSE(has("persona.ch.3.voice.choir.on"));
    EXPECT_FALSE(has("persona.ch.3.voice.Bad.on"));
    EXPECT_EQ(val("persona.ch.3.voice_name"), Json("robot"));  // no name: the id

    // The voice from voiceId is kept apart from the DSP voice. The voice_id key follows dspVoiceId
    // and becomes empty, while the chosen voice "choir" now gets an on key and supplies the shown
    // name.
    engine_apply_change(t, J(R"({"type":"persona_enable","channel":3,"voiceId":"choir","dspVoiceId":""})"));
    EXPECT_EQ(val("persona.ch.3.voice_id"), Json(""));
    EXPECT_EQ(t.persona_voice_ids[3], "choir");
    EXPECT_EQ(val("persona.ch.3.voice.choir.on"), Json(true));
    EXPECT_EQ(val("persona.ch.3.voice.robot.on"), Json(false));
    EXPECT_EQ(val("persona.ch.3.voice_name"), Json("Choir"));

    engine_apply_change(t, J(R"({"type":"persona_enable","channel":3,"voiceId":""})"));
    EXPECT_FALSE(t.persona_voice_ids[3].has_value());  // an empty id clears the chosen voice
    EXPECT_EQ(val("persona.ch.3.voice_id"), Json(""));   // no dspVoiceId: kept

    // Turning the channel off does not remove keys. Each voice key that exists goes to false,
    // including the one for "choir" that appeared only once it was chosen, and the shown name
    // becomes empty.
    engine_apply_change(t, J(R"({"type":"persona_disable","channel":3})"));
    EXPECT_EQ(t.persona_enabled[3], 0);
    for (auto v : {"robot", "deep", "choir"}) EXPECT_EQ(val(fmt::format("persona.ch.3.voice.{}.on", v)), Json(false));
    EXPECT_EQ(val("persona.ch.3.voice_name"), Json(""));
}

TEST_F(Mirror, PublishedTopicsAreCachedOnce) {
    // Names are trimmed, so "\tMic  " becomes "Mic" and a name of blanks is not written. The
    // source "radio" is refused, index 7 is past the last channel, and an entry without an index
    // has nowhere to go.
    Json channels = J(R"({"v":1,"inputs":[
        {"index":0,"name":"\tMic  ","source":"mic","has_device":true,"visible":false},
        {"index":1,"source":"radio","name":"   "},
        {"index":7,"name":"Nope"},
        {"name":"No index"}]})");
    uint64_t rev = t.layout_rev;
    engine_apply_publish(t, "channels", channels);
    // Repeats the same payload on purpose: layout_rev may rise once, not twice, or an unchanged
    // topic would look like a new layout.
    engine_apply_publish(t, "channels", channels);
    EXPECT_EQ(t.layout_rev, rev + 1);
    EXPECT_EQ(val("mixer.ch.0.name"), Json("Mic"));
    EXPECT_EQ(val("mixer.ch.0.source"), Json("mic"));
    EXPECT_EQ(val("mixer.ch.0.has_device"), Json(true));
    EXPECT_EQ(val("mixer.ch.0.visible"), Json(false));
    EXPECT_FALSE(has("mixer.ch.1.source"));
    EXPECT_FALSE(has("mixer.ch.1.name"));

    uint64_t count = t.change_count;
    // Three publishes that must change nothing: a version other than 1, a topic name that is not
    // accepted, and a payload without a version.
    engine_apply_publish(t, "channels", J(R"({"v":2,"inputs":[{"index":0,"name":"Other"}]})"));
    engine_apply_publish(t, "mixer", J(R"({"v":1})"));
    engine_apply_publish(t, "channels", J(R"({"inputs":[{"index":0,"name":"Other"}]})"));
    EXPECT_EQ(t.change_count, count);
    EXPECT_EQ(t.layout_rev, rev + 1);

    // Output entries are judged field by field. Output 1 loses its icon, because of the capitals
    // and the space, and its icon_num of 7. Index 12 is past the last strip.
    engine_apply_publish(t, "outputs", J(R"({"v":1,"hw_count":2,"outputs":[
        {"index":0,"name":"Speakers","icon":"spk-1","visible":true,"icon_num":2},
        {"index":1,"icon":"Bad Icon","icon_num":7},
        {"index":2,"icon_num":null},
        {"index":12,"name":"Nope"}]})"));
    EXPECT_EQ(t.published_hw_count, 2u);
    EXPECT_EQ(val("mixer.hw_count"), Json(2u));
    EXPECT_EQ(val("mixer.out.0.name"), Json("Speakers"));
    EXPECT_EQ(val("mixer.out.0.icon"), Json("spk-1"));
    EXPECT_EQ(val("mixer.out.0.visible"), Json(true));
    EXPECT_EQ(val("mixer.out.0.icon_num"), Json(2u));
    EXPECT_FALSE(has("mixer.out.1.icon"));
    EXPECT_FALSE(has("mixer.out.1.icon_num"));
    // A null icon_num is written as null, which differs from the refused 7 above, where no key
    // exists.
    EXPECT_TRUE(val("mixer.out.2.icon_num").is_null());
}
