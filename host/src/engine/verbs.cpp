/*
 * Turns a verb id and its JSON settings into one engine command, and works out how a tried verb
 * can be put back. run_engine_verb finds the id in one static table and calls its handler, which
 * checks the settings, reads the state tree where it has to, and returns a plan or a user-facing
 * error. For undo, engine_verb_undo names what to watch, persona_channel_state copies it before
 * the try, and persona_toggle_resolve compares that copy with the present state. Nothing here
 * sends a command or writes state; the one shared thing changed is the atomic request counter.
 */
#include "engine/verbs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "ir/taper.hpp"

namespace morvik {

std::atomic<uint64_t> persona_request_counter{1};

namespace {

constexpr uint64_t kMaxNodeId = 1073741823;

// Expands to several statements, one of them a return, so it can't be the body of an unbraced if,
// and each name can be used once per scope. The value is moved out of the result; an error leaves
// the enclosing function at once.
#define MORVIK_TRY(var, expr)                                          \
    auto var##_result = (expr);                                        \
    if (!var##_result) return std::unexpected(var##_result.error());   \
    auto var = std::move(*var##_result)

std::unexpected<Error> bad_setting(std::string_view name) {
    return std::unexpected(Error(fmt::format("missing or invalid '{}'", name)));
}

Result<uint64_t> read_channel(const Json& s) {
    MORVIK_TRY(ch, setting_index(s, "ch"));
    return channel_check(ch);
}

// "out", its range and, where the verb needs it, its presence.
Result<uint64_t> read_output(const Json& s, const StateTree& t, bool presence = true) {
    // Two checks in order: the fixed range first, then whether the output exists in the present
    // numbering, which needs the tree.
    MORVIK_TRY(out, setting_index(s, "out"));
    MORVIK_TRY(checked, output_check(out));
    if (!presence) return checked;
    return output_present_check(t, checked);
}

// Toggles and nudges compute from present state. Before the snapshot a missing key would read as
// "off" and a toggle would turn into a blind "on", so they stop here; the absolute verbs don't
// call this.
Status snapshot_gate(std::string_view verb, const StateTree& t) {
    if (t.snapshotted) return {};
    return fail(fmt::format(
        "cannot resolve {}: the engine has not answered state_snapshot (this engine build predates the state "
        "protocol, or the host just connected). Use the absolute form instead, e.g. mixer.set_mute ch=0 on=true",
        verb));
}

// A missing or non-boolean key counts as false, so the toggled value is then true.
bool toggled(const StateTree& t, const std::string& key) { return !state_get_bool(t, key).value_or(false); }

// Out-of-range positions are pulled to the nearest end rather than refused: 1.3 gives the gain of
// 1.0 and -0.2 that of 0.0.
double gain_of(double pos) { return fader_to_gain(std::clamp(pos, 0.0, 1.0)); }

// An absent key and a value that isn't a number both give none, which the nudges report as "no
// volume in state".
std::optional<double> position_in_state(const StateTree& t, const std::string& key) {
    const Json* v = state_get(t, key);
    return v ? json_as_number(*v) : std::nullopt;
}

// For commands with no persona switch to record; only persona_set_voice and persona_disable fill
// that member.
EngineVerbPlan plan(Json command) { return EngineVerbPlan{std::nullopt, std::move(command)}; }

using Handler = Result<EngineVerbPlan> (*)(std::string_view, const Json&, const StateTree&);

// ---- mixer ----

Result<EngineVerbPlan> set_volume(std::string_view, const Json& s, const StateTree&) {
    MORVIK_TRY(ch, read_channel(s));
    MORVIK_TRY(pos, setting_number(s, "pos"));
    return plan(Json{{"type", "set_volume"}, {"channel", ch}, {"value", gain_of(pos)}});
}

Result<EngineVerbPlan> nudge_volume(std::string_view verb, const Json& s, const StateTree& t) {
    MORVIK_TRY(ch, read_channel(s));
    MORVIK_TRY(delta, setting_number(s, "delta"));
    // Asked before the state is read, so an early nudge gets the advice to use the absolute form
    // instead of "no volume in state".
    if (auto g = snapshot_gate(verb, t); !g) return std::unexpected(g.error());
    auto now = position_in_state(t, fmt::format("mixer.ch.{}.volume", ch));
    if (!now) return fail(fmt::format("no volume in state for channel {}", ch));
    // State holds the fader position while the command carries a gain, so the delta is added first
    // and the sum converted. From 0.95 a delta of 0.1 makes 1.05, which is clamped to 1.0.
    return plan(Json{{"type", "set_volume"}, {"channel", ch}, {"value", gain_of(*now + delta)}});
}

Result<EngineVerbPlan> set_out_volume(std::string_view, const Json& s, const StateTree& t) {
    // Even this absolute verb needs the tree, because the output must exist in the present
    // numbering.
    MORVIK_TRY(out, read_output(s, t));
    MORVIK_TRY(pos, setting_number(s, "pos"));
    return plan(Json{{"type", "set_output_volume"}, {"strip", out}, {"value", gain_of(pos)}});
}

Result<EngineVerbPlan> nudge_out_volume(std::string_view verb, const Json& s, const StateTree& t) {
    MORVIK_TRY(out, read_output(s, t));
    MORVIK_TRY(delta, setting_number(s, "delta"));
    if (auto g = snapshot_gate(verb, t); !g) return std::unexpected(g.error());
    auto now = position_in_state(t, fmt::format("mixer.out.{}.volume", out));
    if (!now) return fail(fmt::format("no volume in state for output {}", out));
    return plan(Json{{"type", "set_output_volume"}, {"strip", out}, {"value", gain_of(*now + delta)}});
}

Result<EngineVerbPlan> set_mute(std::string_view, const Json& s, const StateTree&) {
    MORVIK_TRY(ch, read_channel(s));
    MORVIK_TRY(on, setting_on(s));
    return plan(Json{{"type", "set_mute"}, {"channel", ch}, {"muted", on}});
}

Result<EngineVerbPlan> toggle_mute(std::string_view verb, const Json& s, const StateTree& t) {
    MORVIK_TRY(ch, read_channel(s));
    if (auto g = snapshot_gate(verb, t); !g) return std::unexpected(g.error());
    // Sends the wanted end value, not a flip: the engine is told muted true or false as worked out
    // from the state at this moment.
    return plan(Json{{"type", "set_mute"}, {"channel", ch}, {"muted", toggled(t, fmt::format("mixer.ch.{}.muted", ch))}});
}

Result<EngineVerbPlan> set_out_mute(std::string_view, const Json& s, const StateTree& t) {
    MORVIK_TRY(out, read_output(s, t));
    MORVIK_TRY(on, setting_on(s));
    return plan(Json{{"type", "set_mute_output"}, {"strip", out}, {"muted", on}});
}

Result<EngineVerbPlan> toggle_out_mute(std::string_view verb, const Json& s, const StateTree& t) {
    MORVIK_TRY(out, read_output(s, t));
    if (auto g = snapshot_gate(verb, t); !g) return std::unexpected(g.error());
    return plan(
        Json{{"type", "set_mute_output"}, {"strip", out}, {"muted", toggled(t, fmt::format("mixer.out.{}.muted", out))}});
}

Result<EngineVerbPlan> set_solo(std::string_view, const Json& s, const StateTree&) {
    MORVIK_TRY(ch, read_channel(s));
    MORVIK_TRY(on, setting_on(s));
    return plan(Json{{"type", "set_solo"}, {"channel", ch}, {"soloed", on}});
}

Result<EngineVerbPlan> toggle_solo(std::string_view verb, const Json& s, const StateTree& t) {
    MORVIK_TRY(ch, read_channel(s));
    if (auto g = snapshot_gate(verb, t); !g) return std::unexpected(g.error());
    return plan(Json{{"type", "set_solo"}, {"channel", ch}, {"soloed", toggled(t, fmt::format("mixer.ch.{}.soloed", ch))}});
}

Result<EngineVerbPlan> set_route(std::string_view, const Json& s, const StateTree& t) {
    MORVIK_TRY(ch, read_channel(s));
    MORVIK_TRY(out, read_output(s, t));
    MORVIK_TRY(on, setting_on(s));
    return plan(Json{{"type", "set_route"}, {"channel", ch}, {"strip", out}, {"enabled", on}});
}

Result<EngineVerbPlan> toggle_route(std::string_view verb, const Json& s, const StateTree& t) {
    MORVIK_TRY(ch, read_channel(s));
    MORVIK_TRY(out, read_output(s, t));
    if (auto g = snapshot_gate(verb, t); !g) return std::unexpected(g.error());
    // Channel comes before output in the key: ch=2 out=7 reads mixer.route.2.7.on, and a route
    // with no entry counts as off.
    bool on = toggled(t, fmt::format("mixer.route.{}.{}.on", ch, out));
    return plan(Json{{"type", "set_route"}, {"channel", ch}, {"strip", out}, {"enabled", on}});
}

Result<EngineVerbPlan> set_route_gain(std::string_view, const Json& s, const StateTree& t) {
    MORVIK_TRY(ch, read_channel(s));
    MORVIK_TRY(out, read_output(s, t));
    MORVIK_TRY(pos, setting_number(s, "pos"));
    // Route gain goes through fader_to_gain_unity, not the curve behind gain_of, so the same
    // position may not be swapped between the two helpers. The clamp to 0..1 is the same.
    return plan(Json{{"type", "set_route_gain"},
                     {"channel", ch},
                     {"strip", out},
                     {"value", fader_to_gain_unity(std::clamp(pos, 0.0, 1.0))}});
}

// ---- persona and processing ----

Result<EngineVerbPlan> persona_set_voice(std::string_view, const Json& s, const StateTree&) {
    MORVIK_TRY(ch, read_channel(s));
    MORVIK_TRY(voice, setting_voice(s));
    // The switch record and the command carry the same channel and voice, so what the runner notes
    // matches what it sends.
    EngineVerbPlan p{PersonaSwitch{ch, true, voice},
                     Json{{"type", "persona_enable"}, {"channel", ch}, {"dspMode", true}, {"dspVoiceId", voice}}};
    return p;
}

Result<EngineVerbPlan> persona_disable(std::string_view, const Json& s, const StateTree&) {
    MORVIK_TRY(ch, read_channel(s));
    return EngineVerbPlan{PersonaSwitch{ch, false, {}}, Json{{"type", "persona_disable"}, {"channel", ch}}};
}

// Builds a request whose meaning depends on present state. Without "voice" it turns the channel
// off if it is enabled and on otherwise; with "voice" it turns that voice off if it is on and
// selects it otherwise. It leaves persona_switch empty, unlike the two absolute persona verbs.
Result<EngineVerbPlan> persona_toggle(std::string_view, const Json& s, const StateTree& t) {
    MORVIK_TRY(ch, read_channel(s));
    // The number is used up whatever happens to the request afterwards.
    uint64_t n = persona_request_counter.fetch_add(1);
    Json cmd{{"type", "persona_request"}, {"request_id", fmt::format("deck-{}", n)}, {"channel", ch}};
    const Json* voice_member = json_member(s, "voice");
    if (!voice_member) {
        // Off is asked for with an explicit null voice_id, on with power true and no voice_id at
        // all; the two members are never sent together.
        if (state_get_bool(t, fmt::format("persona.ch.{}.enabled", ch)).value_or(false)) cmd["voice_id"] = nullptr;
        else cmd["power"] = true;
        return plan(std::move(cmd));
    }
    std::optional<std::string> voice;
    // A wrong type and a badly formed id both leave this empty and share one error. The check also
    // keeps dots out of the id, so the state key built from it below can't gain extra segments.
    if (voice_member->is_string()) voice = voice_id_check(voice_member->get_ref<const std::string&>());
    if (!voice) return fail("invalid 'voice'");
    // Only a voice found in the catalogue and paused is refused. With no catalogue in the state,
    // or an id it doesn't list, the request goes ahead.
    if (const Json* cat = state_engine_topic(t, "persona_catalog")) {
        if (const Json* voices = json_member(*cat, "voices"); voices && voices->is_array()) {
            const Json* v = catalogue_voice_find(*voice, *voices);
            if (v && voice_paused(*v)) return fail("AI voices are paused for now. They'll be back in a later update.");
        }
    }
    // With ch=2 and voice "deep", a true persona.ch.2.voice.deep.on gives voice_id null, and
    // anything else gives voice_id "deep".
    if (state_get_bool(t, fmt::format("persona.ch.{}.voice.{}.on", ch, *voice)).value_or(false)) cmd["voice_id"] = nullptr;
    else cmd["voice_id"] = *voice;
    return plan(std::move(cmd));
}

Result<EngineVerbPlan> persona_set_pitch(std::string_view, const Json& s, const StateTree&) {
    MORVIK_TRY(ch, read_channel(s));
    MORVIK_TRY(semitones, setting_number(s, "semitones"));
    double r = std::round(semitones);  // halves away from zero
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too. The test has to come before the integer cast, which is undefined for values
    // that don't fit. Rounding is done first: 48.4 becomes 48 and passes, 48.5 becomes 49 and
    // fails.
    if (!(std::abs(r) <= 48.0)) return fail(fmt::format("pitch {:.0f} semitones out of range ({}..{})", r, -48, 48));
    return plan(Json{{"type", "persona_set_pitch"}, {"channel", ch}, {"pitch", static_cast<int64_t>(r)}});
}

Result<EngineVerbPlan> persona_set_control(std::string_view, const Json& s, const StateTree&) {
    MORVIK_TRY(ch, read_channel(s));
    MORVIK_TRY(i, setting_index(s, "i"));
    // The index is checked before "v" is read, so a bad index is reported first. The value itself
    // is passed on without clamping.
    if (i >= 8) return fail(fmt::format("control index {} out of range (0..7)", i));
    MORVIK_TRY(v, setting_number(s, "v"));
    return plan(Json{{"type", "persona_set_dsp_param"}, {"channel", ch}, {"controlIndex", i}, {"value", v}});
}

Result<uint64_t> read_node(const Json& s) {
    MORVIK_TRY(node, setting_index(s, "node"));
    return node_id_check(node);
}

Result<EngineVerbPlan> dsp_set_param(std::string_view, const Json& s, const StateTree&) {
    MORVIK_TRY(ch, read_channel(s));
    MORVIK_TRY(node, read_node(s));
    MORVIK_TRY(param, setting_index(s, "param"));
    MORVIK_TRY(v, setting_number(s, "v"));
    return plan(Json{{"type", "dsp_set_param"}, {"channel", ch}, {"nodeId", node}, {"paramIdx", param}, {"value", v}});
}

Result<EngineVerbPlan> dsp_set_bypass(std::string_view, const Json& s, const StateTree&) {
    MORVIK_TRY(ch, read_channel(s));
    MORVIK_TRY(node, read_node(s));
    MORVIK_TRY(on, setting_on(s));
    return plan(Json{{"type", "dsp_bypass_node"}, {"channel", ch}, {"nodeId", node}, {"bypassed", on}});
}

// Shared by the ids that have no command to build: each branch picks a message by id and the
// result is a failure in every case. The last return is the fallback written for the deck page
// verbs, so a new table row that points here needs its own branch or it gets that text.
Result<EngineVerbPlan> fixed_text(std::string_view verb, const Json&, const StateTree&) {
    if (verb == "persona.restore") return fail("persona.restore: nothing to restore on this channel yet");
    if (verb == "persona.enable")
        return fail(fmt::format(
            "'{}' is frozen in the vocabulary but not implemented yet. Today: persona.toggle ch=<n> turns Persona on "
            "with the voice Morvik remembers, persona.set_voice to turn a voice on, persona.disable to turn it off.",
            verb));
    if (verb == "persona.nudge_pitch")
        return fail("'persona.nudge_pitch' is frozen but arrives with engine-confirmed persona state. Today: "
                    "persona.set_pitch ch=<n> semitones=<v>.");
    if (verb == "dsp.toggle_bypass")
        return fail("'dsp.toggle_bypass' is frozen but needs the DSP node snapshot (PROTOCOL.md section 8). Today: "
                    "dsp.set_bypass ch=<n> node=<id> on=<bool>.");
    return fail(fmt::format(
        "'{}' is a host-side page verb that arrives with the first rendering surface (stage 2); a headless host has "
        "no current page to change.",
        verb));
}

struct VerbEntry {
    std::string_view id;
    Handler run;
    bool engine_verb;  // one of the verbs a button can run on the engine
};

// The size must equal the number of rows. One row too many doesn't compile, but one too few leaves
// an entry with an empty id and a null handler.
constexpr std::array<VerbEntry, 27> kVerbs = {{
    {"mixer.set_volume", set_volume, true},
    {"mixer.nudge_volume", nudge_volume, true},
    {"mixer.set_out_volume", set_out_volume, true},
    {"mixer.nudge_out_volume", nudge_out_volume, true},
    {"mixer.set_mute", set_mute, true},
    {"mixer.toggle_mute", toggle_mute, true},
    {"mixer.set_out_mute", set_out_mute, true},
    {"mixer.toggle_out_mute", toggle_out_mute, true},
    {"mixer.set_solo", set_solo, true},
    {"mixer.toggle_solo", toggle_solo, true},
    {"mixer.set_route", set_route, true},
    {"mixer.toggle_route", toggle_route, true},
    {"mixer.set_route_gain", set_route_gain, true},
    {"persona.toggle", persona_toggle, true},
    {"persona.set_voice", persona_set_voice, true},
    {"persona.disable", persona_disable, true},
    {"persona.restore", fixed_text, true},
    {"persona.set_pitch", persona_set_pitch, true},
    {"persona.set_control", persona_set_control, true},
    {"dsp.set_param", dsp_set_param, true},
    {"dsp.set_bypass", dsp_set_bypass, true},
    {"persona.enable", fixed_text, false},
    {"persona.nudge_pitch", fixed_text, false},
    {"dsp.toggle_bypass", fixed_text, false},
    {"deck.go_page", fixed_text, false},
    {"deck.next_page", fixed_text, false},
    {"deck.prev_page", fixed_text, false},
}};

// Exact, case-sensitive match. The pointer refers to the static table, so it stays valid for the
// whole run; null means an unknown id.
const VerbEntry* find_verb(std::string_view verb) {
    for (const auto& e : kVerbs)
        if (e.id == verb) return &e;
    return nullptr;
}

bool is_lower_slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

Result<EngineVerbPlan> run_engine_verb(std::string_view verb, const Json& settings, const StateTree& t) {
    const VerbEntry* e = find_verb(verb);
    if (!e) return fail(fmt::format("unknown verb '{}' (see docs/PROTOCOL.md section 3.3)", verb));
    // The id goes along because fixed_text serves several ids and snapshot_gate names the verb in
    // its message.
    return e->run(verb, settings, t);
}

Result<uint64_t> setting_index(const Json& settings, std::string_view name) {
    const Json* m = json_member(settings, name);
    // An absent member and one that isn't an unsigned integer give the same error. The test is on
    // the optional, not on the number, so 0 is a good value.
    if (auto n = m ? json_as_uint(*m) : std::nullopt) return *n;
    return bad_setting(name);
}

Result<double> setting_number(const Json& settings, std::string_view name) {
    const Json* m = json_member(settings, name);
    if (auto n = m ? json_as_number(*m) : std::nullopt) return *n;
    return bad_setting(name);
}

Result<bool> setting_on(const Json& settings) {
    const Json* m = json_member(settings, "on");
    // Only a JSON boolean counts; 1 or "true" is refused.
    if (m && m->is_boolean()) return m->get<bool>();
    return bad_setting("on");
}

Result<std::string> setting_voice(const Json& settings) {
    const Json* m = json_member(settings, "voice");
    if (m && m->is_string()) return m->get<std::string>();
    return bad_setting("voice");
}

Result<uint64_t> channel_check(uint64_t n) {
    // Inclusive bound: channels 0 to 6 are accepted, seven in all.
    if (n <= 6) return n;
    return fail(fmt::format("channel {} out of range (0..{})", n, 6));
}

// Checks the fixed range alone; output_present_check narrows it to the outputs that exist now.
Result<uint64_t> output_check(uint64_t n) {
    if (n <= 11) return n;
    return fail(fmt::format("output {} out of range (0..{})", n, 11));
}

Result<uint64_t> output_present_check(const StateTree& t, uint64_t n) {
    const uint64_t h = t.deck_hw_outputs;
    uint64_t exist;
    // The engine's own total comes first, but only when it lies in 7..12; otherwise the next
    // source is used. The total is six more than the hardware count: with 9 outputs the deck must
    // hold 3, and then outputs 0 to 8 exist and 9 is refused.
    if (t.engine_outputs && *t.engine_outputs >= 7 && *t.engine_outputs <= 12) {
        // A mismatch means the deck and the engine number outputs differently just now, so an
        // index could mean another output. The verb is refused instead of being sent to the wrong
        // one.
        if (*t.engine_outputs - 6 != h) return fail("the deck is moving to Morvik's numbering of its outputs");
        exist = *t.engine_outputs;
    } else if (t.published_hw_count) {
        // The published figure counts hardware outputs only, so it is compared directly and the
        // six are added afterwards.
        if (*t.published_hw_count != h) return fail("the deck is moving to Morvik's numbering of its outputs");
        exist = *t.published_hw_count + 6;
    } else {
        // With neither source present the deck's own count decides: 2 hardware outputs make 8, so
        // 0 to 7 pass.
        exist = h + 6;
    }
    if (n >= exist) return fail(fmt::format("output {} isn't in Morvik on this PC", n));
    return n;
}

Result<uint64_t> node_id_check(uint64_t n) {
    // Ids start at 1, so 0 is refused; the upper bound is inclusive.
    if (n >= 1 && n <= kMaxNodeId) return n;
    return fail(fmt::format("node id {} out of range (1..{})", n, kMaxNodeId));
}

std::optional<std::string> voice_id_check(std::string_view text) {
    // The empty test is needed because all_of is true for an empty range.
    if (text.empty() || text.size() > 64 || !std::all_of(text.begin(), text.end(), is_lower_slug_char))
        return std::nullopt;
    return std::string(text);
}

const Json* catalogue_voice_find(std::string_view voice_id, const Json& voices) {
    if (!voices.is_array()) return nullptr;
    // Entries without a string "id" are skipped. The pointer returned points into the caller's
    // array and is good only while that array is alive and unchanged.
    for (const Json& v : voices) {
        const std::string* id = json_member_str(v, "id");
        if (id && *id == voice_id) return &v;
    }
    return nullptr;
}

bool voice_paused(const Json& voice) {
    const std::string* lock = json_member_str(voice, "lock_reason");
    // Any other lock reason doesn't settle the matter; the kind is still looked at, so an "ai"
    // voice counts as paused whatever its lock says.
    if (lock && *lock == "paused") return true;
    const std::string* kind = json_member_str(voice, "kind");
    return kind && *kind == "ai";
}

// ---- undo ----

bool is_engine_verb(std::string_view verb) {
    // False for an unknown id as well as for the table rows that have no engine command behind
    // them.
    const VerbEntry* e = find_verb(verb);
    return e && e->engine_verb;
}

namespace {

// One undoable setting: the verbs that change it, the state key that shows it and the absolute
// verb that writes it back. The key must have exactly as many placeholders as there are true flags
// among ch and out, and at least one flag must be true, because the formatting relies on both.
struct UndoRow {
    std::string_view verbs[2];
    std::string_view key;  // "{ch}", "{out}" or both, in that order
    std::string_view put_back;
    bool ch;
    bool out;
    std::string_view field;
};

constexpr std::array<UndoRow, 7> kUndo = {{
    {{"mixer.set_mute", "mixer.toggle_mute"}, "mixer.ch.{}.muted", "mixer.set_mute", true, false, "on"},
    {{"mixer.set_solo", "mixer.toggle_solo"}, "mixer.ch.{}.soloed", "mixer.set_solo", true, false, "on"},
    {{"mixer.set_volume", "mixer.nudge_volume"}, "mixer.ch.{}.volume", "mixer.set_volume", true, false, "pos"},
    {{"mixer.set_route", "mixer.toggle_route"}, "mixer.route.{}.{}.on", "mixer.set_route", true, true, "on"},
    {{"mixer.set_route_gain", ""}, "mixer.route.{}.{}.gain", "mixer.set_route_gain", true, true, "pos"},
    {{"mixer.set_out_mute", "mixer.toggle_out_mute"}, "mixer.out.{}.muted", "mixer.set_out_mute", false, true, "on"},
    {{"mixer.set_out_volume", "mixer.nudge_out_volume"}, "mixer.out.{}.volume", "mixer.set_out_volume", false, true,
     "pos"},
}};

std::optional<std::string> text_or_none(const Json* v) {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

}  // namespace

Result<UndoPlan> engine_verb_undo(std::string_view verb, const Json& settings) {
    if (verb == "persona.toggle" || verb == "persona.set_voice" || verb == "persona.disable" ||
        verb == "persona.restore") {
        // The four persona verbs share one plan, the channel alone, since what they change is the
        // channel's enabled flag and voice together.
        MORVIK_TRY(ch, read_channel(settings));
        return PersonaChannel{ch};
    }
    for (const UndoRow& row : kUndo) {
        if (verb != row.verbs[0] && (row.verbs[1].empty() || verb != row.verbs[1])) continue;
        KeyValue kv;
        kv.settings = Json::object();
        std::vector<uint64_t> nums;
        if (row.ch) {
            MORVIK_TRY(ch, read_channel(settings));
            kv.settings["ch"] = ch;
            nums.push_back(ch);
        }
        if (row.out) {
            // There is no tree here, so only the fixed range is checked, not whether the output
            // exists at present.
            MORVIK_TRY(out, setting_index(settings, "out"));
            MORVIK_TRY(checked, output_check(out));
            kv.settings["out"] = checked;
            nums.push_back(checked);
        }
        // The pattern comes from the table at run time, hence fmt::runtime, which skips the
        // compile-time format check. For mixer.toggle_route with ch=2 out=7 the key becomes
        // mixer.route.2.7.on, the verb mixer.set_route and the field "on".
        kv.key = nums.size() == 2 ? fmt::format(fmt::runtime(row.key), nums[0], nums[1])
                                  : fmt::format(fmt::runtime(row.key), nums[0]);
        kv.verb = std::string(row.put_back);
        kv.field = std::string(row.field);
        return kv;
    }
    // Reached by verbs with no row, such as persona.set_pitch and dsp.set_param, as well as by
    // unknown ids.
    return fail(fmt::format("'{}' changes something the Deck cannot read back", verb));
}

// Takes the snapshot for both kinds of plan, not just persona ones. Values are copied, so the
// result can be kept after the tree has changed.
UndoSnapshot persona_channel_state(const UndoPlan& plan, const StateTree& t) {
    if (const auto* pc = std::get_if<PersonaChannel>(&plan)) {
        ChannelState s;
        s.enabled = state_get_bool(t, fmt::format("persona.ch.{}.enabled", pc->channel)).value_or(false);
        s.voice_id = text_or_none(state_get(t, fmt::format("persona.ch.{}.voice_id", pc->channel)));
        return s;
    }
    const auto& kv = std::get<KeyValue>(plan);
    const Json* v = state_get(t, kv.key);
    return KeyState{v ? std::optional<Json>(*v) : std::nullopt};
}

// Gives the action that leads from the present state back to `before`, or none when there is
// nothing to do or nothing to go by. The persona answer is a toggle, which reads the state again
// when it runs, so it fits only while the state is still the one seen here.
std::optional<PutBack> persona_toggle_resolve(const UndoPlan& plan, const UndoSnapshot& before, const StateTree& t) {
    UndoSnapshot now = persona_channel_state(plan, t);
    if (const auto* pc = std::get_if<PersonaChannel>(&plan)) {
        const auto* b = std::get_if<ChannelState>(&before);
        if (!b) return std::nullopt;
        const auto& n = std::get<ChannelState>(now);
        Json settings{{"ch", pc->channel}};
        // On with a known voice: if that voice is still on nothing is needed, otherwise it is
        // named. Before "a" and now "b" gives persona.toggle with voice "a", which selects it
        // because it isn't on.
        if (b->enabled && b->voice_id) {
            if (n.enabled && n.voice_id == b->voice_id) return std::nullopt;
            settings["voice"] = *b->voice_id;
        } else if (b->enabled) {
            // On with no voice id recorded: only being off now needs a change, and a toggle
            // without "voice" then powers the channel on.
            if (n.enabled) return std::nullopt;
        } else if (!n.enabled) {
            return std::nullopt;
        }
        return PutBack{"persona.toggle", std::move(settings)};
    }
    const auto& kv = std::get<KeyValue>(plan);
    const auto* b = std::get_if<KeyState>(&before);
    // A snapshot of the other kind, or a key that was absent before the try, leaves no value to
    // write back.
    if (!b || !b->value) return std::nullopt;
    const auto& n = std::get<KeyState>(now);
    // A key that has since vanished doesn't count as equal, so the old value is still written.
    if (n.value && state_value_equal(*n.value, *b->value)) return std::nullopt;
    Json settings = kv.settings;
    // Adds the old value to a copy of the plan's settings, for example ch 2, out 7 and on false.
    // Volumes go back as "pos", the same fader position that state holds.
    settings[kv.field] = *b->value;
    return PutBack{kv.verb, std::move(settings)};
}

}  // namespace morvik
