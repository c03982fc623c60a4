/*
 * Pins down how engine verbs turn settings and a state tree into command JSON or refusal text, and
 * how their effects can be undone. Each forward test builds a StateTree, runs a verb through
 * run_engine_verb and compares the exact dumped text, so key order and number form count too. The
 * undo tests follow a fixed order: engine_verb_undo makes a plan, persona_channel_state records
 * the values before the change, and persona_toggle_resolve compares that record with the tree
 * afterwards. Persona request numbers come from one process-wide counter, so the test of them
 * works relative to its value on entry.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "ir/taper.hpp"
#include "state/state.hpp"
#include "engine/verbs.hpp"
#include "support/json_text.hpp"

using namespace morvik;

namespace {

// A tree the engine has answered, with a few mixer and persona values.
StateTree ready_tree() {
    StateTree t = state_new();
    // Without this flag, verbs that must read a current value, such as mixer.toggle_mute and
    // mixer.nudge_volume, are refused with the kGate text.
    t.snapshotted = true;
    state_set(t, "mixer.ch.0.muted", true);
    state_set(t, "mixer.ch.1.volume", 0.95);
    // A string where a number belongs: mixer.nudge_volume on channel 2 must treat it like a
    // missing volume, not convert it or fail in another way.
    state_set(t, "mixer.ch.2.volume", "loud");
    state_set(t, "mixer.out.2.volume", 0.5);
    // The key order is channel, then output, so this is channel 1 into output 4.
    state_set(t, "mixer.route.1.4.on", true);
    state_set(t, "persona.ch.2.enabled", true);
    // Only the flag of this voice is set on channel 3, with no "enabled" key, so a toggle of
    // "robot" there has to decide from the voice flag alone.
    state_set(t, "persona.ch.3.voice.robot.on", true);
    // The three voices cover the ways a catalog entry is judged: "choir" is paused by its kind,
    // "held" by its lock_reason although its kind is "dsp", and "robot" by neither.
    t.engine_topics["persona_catalog"] = J(R"({"v":1,"voices":[
        {"id":"choir","kind":"ai"},
        {"id":"robot","kind":"dsp"},
        {"id":"held","kind":"dsp","lock_reason":"paused"}]})");
    return t;
}

// Folds both results into one string so a table row needs a single expected text. The "ERR "
// prefix keeps a refusal from ever matching a command dump, which starts with a brace.
std::string outcome(std::string_view verb, const Json& settings, const StateTree& t) {
    auto r = run_engine_verb(verb, settings, t);
    return r ? json_dump(r->command) : "ERR " + r.error().message();
}

// Uses the same curve as the expected command value, so a case built on it checks which fader
// position was reached after clamping, not the numbers of the curve itself.
std::string gain_text(double pos) { return json_dump(Json(fader_to_gain(pos))); }

// A format pattern: the verb name fills the braces. As this is a std::string and not a
// compile-time literal, callers have to wrap it in fmt::runtime.
const std::string kGate =
    "ERR cannot resolve {}: the engine has not answered state_snapshot (this engine build predates the state "
    "protocol, or the host just connected). Use the absolute form instead, e.g. mixer.set_mute ch=0 on=true";

}  // namespace

// Read before any test runs: the process's first persona request is deck-1.
const uint64_t kCounterAtStart = persona_request_counter.load();

TEST(PersonaToggle, RequestIdsCountFromOneAndRefusalsUseTheirNumber) {
    // Compares the value saved during static initialisation, because toggles in other tests may
    // already have taken numbers when this body runs.
    EXPECT_EQ(kCounterAtStart, 1u);
    StateTree t = ready_tree();
    // Everything below is an offset from this value, which keeps the test independent of the order
    // tests run in. With n = 1 the ids are deck-1, deck-2 and deck-4.
    const uint64_t n = persona_request_counter.load();
    auto id = [n](uint64_t k) { return fmt::format("deck-{}", n + k); };
    // Channel 2 is enabled in the tree, so a toggle without a voice switches it off, written as a
    // null voice_id.
    EXPECT_EQ(outcome("persona.toggle", J(R"({"ch":2})"), t),
              R"({"channel":2,"request_id":")" + id(0) + R"(","type":"persona_request","voice_id":null})");
    // Channel 4 has no persona values, which counts as off. Switching on without a voice sends
    // "power" and leaves voice_id out, since null there would mean off.
    EXPECT_EQ(outcome("persona.toggle", J(R"({"ch":4})"), t),
              R"({"channel":4,"power":true,"request_id":")" + id(1) + R"(","type":"persona_request"})");
    // The voice is checked after the number is taken, so this refusal uses up id(2) and the next
    // accepted request is id(3).
    EXPECT_EQ(outcome("persona.toggle", J(R"({"ch":1,"voice":"Bad"})"), t), "ERR invalid 'voice'");
    EXPECT_EQ(outcome("persona.toggle", J(R"({"ch":1,"voice":"robot"})"), t),
              R"({"channel":1,"request_id":")" + id(3) + R"(","type":"persona_request","voice_id":"robot"})");
    EXPECT_EQ(outcome("persona.toggle", J(R"({"ch":9})"), t), "ERR channel 9 out of range (0..6)");
    EXPECT_EQ(persona_request_counter.load(), n + 4);  // a channel refusal takes no number
}

TEST(PersonaToggle, VoiceChecks) {
    StateTree t = ready_tree();
    // Each entry is raw JSON, quotes included, so the list can mix strings with a number and a
    // null. Upper case, a space and an empty string are refused, and an explicit null is not
    // treated as a missing voice. In the format string, doubled braces stand for literal ones.
    for (const char* bad : {R"("Robot")", R"("two words")", R"("")", R"(5)", R"(null)"})
        EXPECT_EQ(outcome("persona.toggle", J(fmt::format(R"({{"ch":1,"voice":{}}})", bad)), t), "ERR invalid 'voice'")
            << bad;
    // The length limit is 64 characters: 65 is refused and 64 passes. The accepted name is not in
    // the catalog either, so an unlisted voice is no reason to refuse.
    EXPECT_EQ(outcome("persona.toggle", Json{{"ch", 1}, {"voice", std::string(65, 'a')}}, t), "ERR invalid 'voice'");
    EXPECT_TRUE(run_engine_verb("persona.toggle", Json{{"ch", 1}, {"voice", std::string(64, 'a')}}, t));

    const std::string paused = "ERR AI voices are paused for now. They'll be back in a later update.";
    EXPECT_EQ(outcome("persona.toggle", J(R"({"ch":1,"voice":"choir"})"), t), paused);
    EXPECT_EQ(outcome("persona.toggle", J(R"({"ch":1,"voice":"held"})"), t), paused);
    auto on = run_engine_verb("persona.toggle", J(R"({"ch":3,"voice":"robot"})"), t);
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->command.at("voice_id").is_null());  // that voice is on: it goes off
    // The toggle reports no persona_switch even though it turns a voice off; that field is filled
    // by persona.set_voice and persona.disable.
    EXPECT_FALSE(on->persona_switch);

    // This tree has neither a catalog nor an answered snapshot. The toggle still goes through, so
    // persona.toggle is not held back by the snapshot gate, and "choir" cannot be found to be
    // paused without its catalog entry.
    StateTree no_catalog = state_new();
    auto r = run_engine_verb("persona.toggle", J(R"({"ch":1,"voice":"choir"})"), no_catalog);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command.at("voice_id"), "choir");
}

TEST(VoicePaused, ReadsLockReasonThenKind) {
    // A lock_reason of "paused" is enough by itself, whatever the kind.
    EXPECT_TRUE(voice_paused(J(R"({"lock_reason":"paused","kind":"dsp"})")));
    EXPECT_TRUE(voice_paused(J(R"({"kind":"ai"})")));
    // Another reason does not clear the voice: the decision falls through to the kind, and "ai"
    // pauses it.
    EXPECT_TRUE(voice_paused(J(R"({"lock_reason":"other","kind":"ai"})")));
    // A lock_reason that is not a string is ignored instead of raising an error, so the kind "dsp"
    // decides.
    EXPECT_FALSE(voice_paused(J(R"({"lock_reason":5,"kind":"dsp"})")));
    // The kind is matched with exact case, and a value that is not an object, as in the next
    // check, is simply not paused.
    EXPECT_FALSE(voice_paused(J(R"({"kind":"AI"})")));
    EXPECT_FALSE(voice_paused(J(R"("ai")")));
}

TEST(EngineVerbs, CommandTextsAndRefusals) {
    struct Case {
        const char* verb;
        const char* settings;
        bool ready;  // the engine answered the snapshot
        std::string want;
    };
    // Built once outside the table; the toggle rows format their own text with their own verb
    // name.
    const std::string gate_nudge = fmt::format(fmt::runtime(kGate), "mixer.nudge_volume");
    // Positions are clamped to 0..1 before conversion: -3 gives 0.0, and a nudge of 0.1 from 0.95
    // reaches 1.05 and becomes 1.0. Channels must be non-negative integers, so -1 and 2.0 are
    // "invalid" while 7 is "out of range". Missing mute and solo values count as off, so their
    // toggles send true, but a missing volume is refused. Pitch is rounded before its range check,
    // halves away from zero: -2.5 becomes -3, and 48.5 becomes 49 and is refused. Reserved verbs
    // answer before their settings are looked at, even when those are null.
    const Case cases[] = {
        // volumes
        {"mixer.set_volume", R"({"ch":0,"pos":-3})", false, R"({"channel":0,"type":"set_volume","value":0.0})"},
        {"mixer.set_volume", R"({"ch":0,"pos":1.7})", false, R"({"channel":0,"type":"set_volume","value":)" + gain_text(1.0) + "}"},
        {"mixer.set_volume", R"({"ch":3,"pos":0.78})", false, R"({"channel":3,"type":"set_volume","value":)" + gain_text(0.78) + "}"},
        {"mixer.set_volume", R"({"ch":7,"pos":0.5})", false, "ERR channel 7 out of range (0..6)"},
        {"mixer.set_volume", R"({"ch":-1,"pos":0.5})", false, "ERR missing or invalid 'ch'"},
        {"mixer.set_volume", R"({"ch":2.0,"pos":0.5})", false, "ERR missing or invalid 'ch'"},
        {"mixer.set_volume", R"({"ch":"2","pos":0.5})", false, "ERR missing or invalid 'ch'"},
        {"mixer.set_volume", R"({"ch":2,"pos":"1"})", false, "ERR missing or invalid 'pos'"},
        {"mixer.set_volume", R"([1,2])", false, "ERR missing or invalid 'ch'"},
        {"mixer.nudge_volume", R"({"ch":1,"delta":0.1})", true, R"({"channel":1,"type":"set_volume","value":)" + gain_text(1.0) + "}"},
        {"mixer.nudge_volume", R"({"ch":4,"delta":0.1})", true, "ERR no volume in state for channel 4"},
        {"mixer.nudge_volume", R"({"ch":2,"delta":0.1})", true, "ERR no volume in state for channel 2"},
        {"mixer.nudge_volume", R"({"ch":1})", true, "ERR missing or invalid 'delta'"},
        {"mixer.nudge_volume", R"({"ch":1,"delta":0.1})", false, gate_nudge},
        {"mixer.set_out_volume", R"({"out":8,"pos":0})", false, R"({"strip":8,"type":"set_output_volume","value":0.0})"},
        {"mixer.set_out_volume", R"({"out":9,"pos":0})", false, "ERR output 9 isn't in Morvik on this PC"},
        {"mixer.set_out_volume", R"({"out":12,"pos":0})", false, "ERR output 12 out of range (0..11)"},
        {"mixer.nudge_out_volume", R"({"out":2,"delta":-0.6})", true, R"({"strip":2,"type":"set_output_volume","value":0.0})"},
        {"mixer.nudge_out_volume", R"({"out":3,"delta":0.1})", true, "ERR no volume in state for output 3"},
        // mutes, solos, routes
        {"mixer.set_mute", R"({"ch":0,"on":true})", false, R"({"channel":0,"muted":true,"type":"set_mute"})"},
        {"mixer.set_mute", R"({"ch":0,"on":1})", false, "ERR missing or invalid 'on'"},
        {"mixer.toggle_mute", R"({"ch":0})", true, R"({"channel":0,"muted":false,"type":"set_mute"})"},
        {"mixer.toggle_mute", R"({"ch":5})", true, R"({"channel":5,"muted":true,"type":"set_mute"})"},
        {"mixer.toggle_mute", R"({"ch":0})", false, fmt::format(fmt::runtime(kGate), "mixer.toggle_mute")},
        {"mixer.set_out_mute", R"({"out":1,"on":true})", false, R"({"muted":true,"strip":1,"type":"set_mute_output"})"},
        {"mixer.toggle_out_mute", R"({"out":1})", true, R"({"muted":true,"strip":1,"type":"set_mute_output"})"},
        {"mixer.toggle_out_mute", R"({"out":9})", false, "ERR output 9 isn't in Morvik on this PC"},
        {"mixer.set_solo", R"({"ch":6,"on":false})", false, R"({"channel":6,"soloed":false,"type":"set_solo"})"},
        {"mixer.toggle_solo", R"({"ch":6})", true, R"({"channel":6,"soloed":true,"type":"set_solo"})"},
        {"mixer.toggle_solo", R"({"ch":6})", false, fmt::format(fmt::runtime(kGate), "mixer.toggle_solo")},
        {"mixer.set_route", R"({"ch":1,"out":4,"on":true})", false, R"({"channel":1,"enabled":true,"strip":4,"type":"set_route"})"},
        {"mixer.set_route", R"({"out":4,"on":true})", false, "ERR missing or invalid 'ch'"},
        {"mixer.toggle_route", R"({"ch":1,"out":4})", true, R"({"channel":1,"enabled":false,"strip":4,"type":"set_route"})"},
        {"mixer.toggle_route", R"({"ch":1,"out":4})", false, fmt::format(fmt::runtime(kGate), "mixer.toggle_route")},
        {"mixer.set_route_gain", R"({"ch":1,"out":4,"pos":0.78})", false, R"({"channel":1,"strip":4,"type":"set_route_gain","value":1.0})"},
        {"mixer.set_route_gain", R"({"ch":1,"out":4,"pos":2})", false, R"({"channel":1,"strip":4,"type":"set_route_gain","value":)" + gain_text(1.0) + "}"},
        // persona and processing
        {"persona.set_voice", R"({"ch":1,"voice":""})", false, R"({"channel":1,"dspMode":true,"dspVoiceId":"","type":"persona_enable"})"},
        {"persona.set_voice", R"({"ch":1,"voice":7})", false, "ERR missing or invalid 'voice'"},
        {"persona.disable", R"({"ch":1})", false, R"({"channel":1,"type":"persona_disable"})"},
        {"persona.set_pitch", R"({"ch":0,"semitones":48.4})", false, R"({"channel":0,"pitch":48,"type":"persona_set_pitch"})"},
        {"persona.set_pitch", R"({"ch":0,"semitones":-12})", false, R"({"channel":0,"pitch":-12,"type":"persona_set_pitch"})"},
        {"persona.set_pitch", R"({"ch":0,"semitones":-2.5})", false, R"({"channel":0,"pitch":-3,"type":"persona_set_pitch"})"},
        {"persona.set_pitch", R"({"ch":0,"semitones":48.5})", false, "ERR pitch 49 semitones out of range (-48..48)"},
        {"persona.set_pitch", R"({"ch":0,"semitones":-1e6})", false, "ERR pitch -1000000 semitones out of range (-48..48)"},
        {"persona.set_control", R"({"ch":0,"i":7,"v":3})", false, R"({"channel":0,"controlIndex":7,"type":"persona_set_dsp_param","value":3.0})"},
        {"persona.set_control", R"({"ch":0,"i":8,"v":3})", false, "ERR control index 8 out of range (0..7)"},
        {"persona.set_control", R"({"ch":0,"i":1})", false, "ERR missing or invalid 'v'"},
        {"dsp.set_param", R"({"ch":0,"node":5,"param":2,"v":3})", false, R"({"channel":0,"nodeId":5,"paramIdx":2,"type":"dsp_set_param","value":3.0})"},
        {"dsp.set_param", R"({"ch":0,"node":0,"param":2,"v":3})", false, "ERR node id 0 out of range (1..1073741823)"},
        {"dsp.set_param", R"({"ch":0,"node":5,"v":3})", false, "ERR missing or invalid 'param'"},
        {"dsp.set_bypass", R"({"ch":0,"node":1073741823,"on":true})", false, R"({"bypassed":true,"channel":0,"nodeId":1073741823,"type":"dsp_bypass_node"})"},
        {"dsp.set_bypass", R"({"ch":0,"node":1073741824,"on":true})", false, "ERR node id 1073741824 out of range (1..1073741823)"},
        // reserved, page and unknown ids
        {"persona.restore", R"({"ch":0})", true, "ERR persona.restore: nothing to restore on this channel yet"},
        {"persona.enable", R"({"ch":0})", true, "ERR 'persona.enable' is frozen in the vocabulary but not implemented yet. Today: persona.toggle ch=<n> turns Persona on with the voice Morvik remembers, persona.set_voice to turn a voice on, persona.disable to turn it off."},
        {"persona.nudge_pitch", R"({})", true, "ERR 'persona.nudge_pitch' is frozen but arrives with engine-confirmed persona state. Today: persona.set_pitch ch=<n> semitones=<v>."},
        {"dsp.toggle_bypass", R"(null)", true, "ERR 'dsp.toggle_bypass' is frozen but needs the DSP node snapshot (PROTOCOL.md section 8). Today: dsp.set_bypass ch=<n> node=<id> on=<bool>."},
        {"deck.next_page", R"({})", true, "ERR 'deck.next_page' is a host-side page verb that arrives with the first rendering surface (stage 2); a headless host has no current page to change."},
        {"mixer.explode", R"({})", true, "ERR unknown verb 'mixer.explode' (see docs/PROTOCOL.md section 3.3)"},
        {"morvik.mixer.set_mute", R"({"ch":0,"on":true})", true, "ERR unknown verb 'morvik.mixer.set_mute' (see docs/PROTOCOL.md section 3.3)"},
        {"Mixer.set_mute", R"({"ch":0,"on":true})", true, "ERR unknown verb 'Mixer.set_mute' (see docs/PROTOCOL.md section 3.3)"},
    };
    const StateTree ready = ready_tree();
    // Rows that run on this tree show what works before the engine has answered: absolute verbs
    // succeed, while toggles and nudges hit the gate. A bad output is reported first, as the
    // mixer.toggle_out_mute row for output 9 shows.
    const StateTree fresh = state_new();
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.verb, J(c.settings), c.ready ? ready : fresh), c.want) << c.verb << " " << c.settings;
}

TEST(EngineVerbs, PersonaSwitchesOnlyFromSetVoiceAndDisable) {
    StateTree t = state_new();
    auto on = run_engine_verb("persona.set_voice", J(R"({"ch":4,"voice":"robot"})"), t);
    // Both parts are needed: the first stops on a refusal, the second on a command without a
    // switch, and the lines below dereference both.
    ASSERT_TRUE(on && on->persona_switch);
    EXPECT_EQ(on->persona_switch->channel, 4u);
    EXPECT_TRUE(on->persona_switch->on);
    EXPECT_EQ(on->persona_switch->voice_id, "robot");
    auto off = run_engine_verb("persona.disable", J(R"({"ch":4})"), t);
    ASSERT_TRUE(off && off->persona_switch);
    EXPECT_FALSE(off->persona_switch->on);
    // Pitch belongs to persona as well, but it does not turn anything on or off, so no switch is
    // reported; the mute below is the same case from the mixer.
    auto pitch = run_engine_verb("persona.set_pitch", J(R"({"ch":4,"semitones":1})"), t);
    ASSERT_TRUE(pitch);
    EXPECT_FALSE(pitch->persona_switch);
    auto mute = run_engine_verb("mixer.set_mute", J(R"({"ch":4,"on":true})"), t);
    ASSERT_TRUE(mute);
    EXPECT_FALSE(mute->persona_switch);
}

TEST(EngineVerbs, OutputPresenceFollowsTheEngineCount) {
    struct Case {
        std::optional<uint64_t> engine_outputs;
        // Used when engine_outputs gives no usable count. It counts hardware outputs only, whereas
        // engine_outputs is the total, which is six higher.
        std::optional<uint32_t> published;
        uint32_t deck;
        uint64_t out;
        std::string want;  // "" passes
    };
    const std::string moving = "the deck is moving to Morvik's numbering of its outputs";
    // The deck expects its hardware count plus six outputs: 3 gives 9, so output 8 passes and 9 is
    // refused. If the engine reports 10 while the deck still has 3, the numbering itself is in
    // doubt and even output 0 is refused; with 4 on the deck both agree and 9 is the last valid
    // output. With neither count known, the deck's own number decides alone.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 3, 8, ""},
        {std::nullopt, std::nullopt, 3, 9, "output 9 isn't in Morvik on this PC"},
        {10, std::nullopt, 3, 0, moving},
        {10, std::nullopt, 4, 9, ""},
        {10, std::nullopt, 4, 10, "output 10 isn't in Morvik on this PC"},
        {14, 2, 2, 7, ""},  // 14 is no count: the published one serves
        {14, 2, 3, 0, moving},
        {std::nullopt, 6, 6, 11, ""},
    };
    for (const auto& c : cases) {
        StateTree t = state_new();
        t.engine_outputs = c.engine_outputs;
        t.published_hw_count = c.published;
        t.deck_hw_outputs = c.deck;
        auto r = output_present_check(t, c.out);
        EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.out;
        // Every verb with "out" checks presence.
        auto v = run_engine_verb("mixer.set_out_mute", Json{{"out", c.out}, {"on", true}}, t);
        // The same text must come back through the verb, so the presence refusal is passed on
        // unchanged.
        EXPECT_EQ(v ? "" : v.error().message(), c.want);
    }
}

TEST(EngineVerbUndo, PlansAndTheirRefusals) {
    // Recognised is not the same as able to succeed: persona.restore belongs to this list although
    // the table above has it refused for lack of anything to restore. Reserved names such as
    // persona.enable do not belong.
    for (auto id : {"mixer.set_volume", "mixer.nudge_out_volume", "persona.restore", "dsp.set_bypass", "mixer.set_route_gain"})
        EXPECT_TRUE(is_engine_verb(id)) << id;
    for (auto id : {"persona.enable", "dsp.toggle_bypass", "morvik.mixer.set_mute", "deck.go_page", ""})
        EXPECT_FALSE(is_engine_verb(id)) << id;

    auto route = engine_verb_undo("mixer.toggle_route", J(R"({"ch":1,"out":4})"));
    ASSERT_TRUE(route);
    // A toggle is undone by the absolute verb, not by a second toggle. The plan holds the state
    // key to watch, the verb that writes it, the settings that address it, and the name of the
    // field that will receive the old value.
    EXPECT_EQ(*route, (UndoPlan{KeyValue{"mixer.route.1.4.on", "mixer.set_route", J(R"({"ch":1,"out":4})"), "on"}}));
    auto gain = engine_verb_undo("mixer.set_route_gain", J(R"({"ch":0,"out":11})"));
    ASSERT_TRUE(gain);
    EXPECT_EQ(std::get<KeyValue>(*gain).key, "mixer.route.0.11.gain");
    // The state holds fader positions, not gains, so an old value can go straight into "pos" even
    // though the key ends in "gain".
    EXPECT_EQ(std::get<KeyValue>(*gain).field, "pos");
    auto vol = engine_verb_undo("mixer.nudge_out_volume", J(R"({"out":10})"));  // no presence check here
    ASSERT_TRUE(vol);
    EXPECT_EQ(*vol, (UndoPlan{KeyValue{"mixer.out.10.volume", "mixer.set_out_volume", J(R"({"out":10})"), "pos"}}));
    // Persona verbs get a plan for the whole channel, because on/off and the voice have to be put
    // back together. The voice itself is not needed to make the plan.
    EXPECT_EQ(engine_verb_undo("persona.set_voice", J(R"({"ch":3})")), (Result<UndoPlan>(PersonaChannel{3})));

    struct Refusal {
        const char* verb;
        const char* settings;
        const char* want;
    };
    // Settings are checked for the address only, so "on" or "pos" may be absent. Verbs whose
    // effect is not in the state tree get no plan at all, and dsp.set_param says so even with its
    // node missing.
    const Refusal refusals[] = {
        {"mixer.toggle_route", R"({"ch":1})", "missing or invalid 'out'"},
        {"mixer.toggle_route", R"({"out":1})", "missing or invalid 'ch'"},
        {"mixer.set_out_mute", R"({"out":12})", "output 12 out of range (0..11)"},
        {"persona.set_voice", R"({"ch":8})", "channel 8 out of range (0..6)"},
        {"persona.set_pitch", R"({"ch":1})", "'persona.set_pitch' changes something the Deck cannot read back"},
        {"dsp.set_param", R"({"ch":1})", "'dsp.set_param' changes something the Deck cannot read back"},
    };
    for (const auto& r : refusals) {
        auto got = engine_verb_undo(r.verb, J(r.settings));
        ASSERT_FALSE(got) << r.verb;
        EXPECT_EQ(got.error().message(), r.want);
    }
}

TEST(EngineVerbUndo, PutBackActions) {
    StateTree t = state_new();
    auto mute = *engine_verb_undo("mixer.toggle_mute", J(R"({"ch":0})"));
    state_set(t, "mixer.ch.0.muted", false);
    // Must be taken before the change: the put-back can only restore what this snapshot recorded.
    // The function accepts key plans like this one as well as persona channel plans.
    UndoSnapshot before = persona_channel_state(mute, t);
    state_set(t, "mixer.ch.0.muted", true);  // the try muted it
    auto back = persona_toggle_resolve(mute, before, t);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->verb, "mixer.set_mute");
    // The stored false lands in the plan's "on" field beside the channel address, giving a
    // complete mixer.set_mute call.
    EXPECT_EQ(json_dump(back->settings), R"({"ch":0,"on":false})");
    state_set(t, "mixer.ch.0.muted", false);
    // The tree matches the snapshot again, so there is nothing to put back and no command is sent
    // for it.
    EXPECT_FALSE(persona_toggle_resolve(mute, before, t));

    // A number of another form is a change: 1 is not 1.0.
    auto vol = *engine_verb_undo("mixer.set_volume", J(R"({"ch":2})"));
    EXPECT_FALSE(persona_toggle_resolve(vol, persona_channel_state(vol, t), t));  // absent before: nothing
    state_set(t, "mixer.ch.2.volume", Json(1u));
    UndoSnapshot vb = persona_channel_state(vol, t);
    state_set(t, "mixer.ch.2.volume", Json(1.0));
    auto vback = persona_toggle_resolve(vol, vb, t);
    ASSERT_TRUE(vback);
    // The old value is returned in the form it was stored in, as 1 and not 1.0.
    EXPECT_EQ(json_dump(vback->settings), R"({"ch":2,"pos":1})");

    struct Case {
        bool before_on;
        std::optional<std::string> before_voice;
        bool now_on;
        std::optional<std::string> now_voice;
        std::optional<std::string> want;  // settings of the "persona.toggle" put-back
    };
    // The put-back is a toggle, so it is chosen from the current state. Before on with "a", now on
    // with "b": toggling "a" brings it back. Before off, now on: a bare toggle switches the
    // channel off. Before on with an unknown voice, now on with "b": nothing is returned, since
    // there is no voice to name. A voice recorded while the channel was off plays no part.
    const Case cases[] = {
        {true, "a", false, "a", R"({"ch":5,"voice":"a"})"},
        {true, "a", true, "b", R"({"ch":5,"voice":"a"})"},
        {true, "a", true, "a", std::nullopt},
        {true, std::nullopt, false, std::nullopt, R"({"ch":5})"},
        {true, std::nullopt, true, "b", std::nullopt},
        {false, "a", true, "a", R"({"ch":5})"},
        {false, std::nullopt, false, std::nullopt, std::nullopt},
    };
    UndoPlan persona = PersonaChannel{5};
    for (const auto& c : cases) {
        StateTree p = state_new();
        state_set(p, "persona.ch.5.enabled", c.now_on);
        // An unknown voice leaves the key out of the tree altogether, which is how the resolver
        // sees it as absent.
        if (c.now_voice) state_set(p, "persona.ch.5.voice_id", *c.now_voice);
        // The earlier state is written directly as a ChannelState, so the tree needs to hold only
        // the present values.
        auto got = persona_toggle_resolve(persona, ChannelState{c.before_on, c.before_voice}, p);
        // An empty want means no action is expected; the continue keeps the lines below from
        // dereferencing an empty result.
        if (!c.want) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->verb, "persona.toggle");
        EXPECT_EQ(json_dump(got->settings), *c.want);
    }
    // A plan and a snapshot of different kinds give nothing.
    EXPECT_FALSE(persona_toggle_resolve(persona, KeyState{Json(true)}, t));
}
