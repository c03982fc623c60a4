/*
 * Turns the audio engine's JSON messages into writes on the state tree. A snapshot sets mixer,
 * route and persona state together, single changes then update one key or one channel's persona,
 * and level frames write meters. Published topics take one path, engine_apply_publish, whether
 * they come inside a snapshot or as a change of their own. The per-voice persona keys are derived:
 * snapshot, persona changes and catalog first store their inputs in the tree, then
 * persona_keys_publish works from what is stored, so that call has to come last. Indices are
 * checked against kEngineChannels and kEngineOutputs before they reach a key or an array.
 */
#include "engine/engine_mirror.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/engine_protocol.hpp"
#include "ir/taper.hpp"

namespace morvik {

namespace {

// Keys of the meters, made once: a levels frame arrives many times a second.
template <size_t N>
std::array<std::string, N> key_table(std::string_view head, std::string_view tail) {
    std::array<std::string, N> keys;
    // The position in the table is the number in the key: with head "mixer.ch." and tail
    // ".peak_db", entry 2 is "mixer.ch.2.peak_db". Callers index by channel or output without a
    // lookup.
    for (size_t i = 0; i < N; ++i) keys[i] = fmt::format("{}{}{}", head, i, tail);
    return keys;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The tables below work the same way.
const auto& ch_peak_keys() {
    static const auto k = key_table<kEngineChannels>("mixer.ch.", ".peak_db");
    return k;
}
const auto& out_peak_keys() {
    static const auto k = key_table<kEngineOutputs>("mixer.out.", ".peak_db");
    return k;
}
const auto& ch_clip_keys() {
    static const auto k = key_table<kEngineChannels>("mixer.ch.", ".clip");
    return k;
}
const auto& persona_live_keys() {
    static const auto k = key_table<kEngineChannels>("persona.ch.", ".live");
    return k;
}

// Used both for a reported gain of 1.0 and for a route the snapshot leaves out, so the two cases
// write the same number.
constexpr double kUnityRoutePos = 0.78;

// A route gain as a fader position: unity sits exactly on the unity mark.
double route_gain_pos(double g) {
    // The tolerance catches gains that miss 1.0 by rounding: 1.0000000001 is 1e-10 away and gives
    // 0.78, while 1.001 goes through the taper.
    return std::abs(g - 1.0) < 1e-9 ? kUnityRoutePos : fader_from_amplitude(g);
}

// An index past the last channel counts as no channel, so a caller may use the result to index a
// per-channel array without another check.
std::optional<uint64_t> channel_of(const Json& obj) {
    auto c = engine_index(obj, "channel");
    if (c && *c < kEngineChannels) return c;
    return std::nullopt;
}

std::optional<uint64_t> strip_of(const Json& obj) {
    auto s = engine_index(obj, "strip");
    if (s && *s < kEngineOutputs) return s;
    return std::nullopt;
}

std::string ch_key(uint64_t c, std::string_view field) { return fmt::format("mixer.ch.{}.{}", c, field); }
std::string out_key(uint64_t o, std::string_view field) { return fmt::format("mixer.out.{}.{}", o, field); }
std::string route_key(uint64_t c, uint64_t o, std::string_view field) {
    return fmt::format("mixer.route.{}.{}.{}", c, o, field);
}
std::string persona_key(uint64_t c, std::string_view field) { return fmt::format("persona.ch.{}.{}", c, field); }

// Writes the first `n` numbers of an array of peaks; entries that are not
// numbers are skipped and keep their index.
template <size_t N>
void apply_peaks(StateTree& t, const Json& msg, std::string_view member, const std::array<std::string, N>& keys) {
    const Json* arr = json_member(msg, member);
    // A frame without this array leaves the meters at their last values, and an array shorter than
    // N leaves the rest alone.
    if (!arr || !arr->is_array()) return;
    size_t i = 0;
    for (const Json& v : *arr) {
        if (i >= N) break;
        if (auto n = json_as_number(v)) state_set_meter(t, keys[i], state_number(*n));
        ++i;
    }
}

// An accepted id becomes one part of a dotted key, "persona.ch.0.voice.<id>.on", so a dot or other
// odd character must not get through.
bool is_voice_id(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Allows a hyphen, unlike a voice id: an icon name is stored as a value and never becomes part of
// a key.
bool is_icon(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    return true;
}

// Raises the layout revision on the first call only; later snapshots find the flag set and change
// nothing here.
void note_engine_seen(StateTree& t) {
    if (!t.engine_seen) {
        t.engine_seen = true;
        ++t.layout_rev;
    }
}

void apply_outputs_topic(StateTree& t, const Json& payload) {
    uint32_t hw = 3;
    // A missing hw_count, or one outside 1 to 6, gives 3, so the published count ends up with a
    // value whenever this topic is applied.
    if (auto h = engine_index(payload, "hw_count"); h && *h >= 1 && *h <= 6) hw = static_cast<uint32_t>(*h);
    if (!t.published_hw_count || *t.published_hw_count != hw) {
        // The count is stored before the call because state_set_hw_count gets nothing but the tree
        // to work from.
        t.published_hw_count = hw;
        state_set_hw_count(t);
    }
    const Json* outs = json_member(payload, "outputs");
    if (!outs || !outs->is_array()) return;
    for (const Json& o : *outs) {
        // The entry names its own output, so the list may be partial and in any order. Outputs or
        // fields it leaves out keep their present values.
        auto idx = engine_index(o, "index");
        if (!idx || *idx >= kEngineOutputs) continue;
        if (const std::string* name = engine_text(o, "name"))
            if (auto clean = clean_name(*name)) state_set(t, out_key(*idx, "name"), *clean);
        if (const std::string* icon = engine_text(o, "icon"); icon && is_icon(*icon))
            state_set(t, out_key(*idx, "icon"), *icon);
        if (auto vis = engine_bool(o, "visible")) state_set(t, out_key(*idx, "visible"), *vis);
        // Null and absent differ here: null clears the number, an absent member leaves it, 1 to 6
        // is stored, and anything else is ignored.
        if (const Json* num = json_member(o, "icon_num")) {
            if (num->is_null()) state_set(t, out_key(*idx, "icon_num"), nullptr);
            else if (auto n = json_as_uint(*num); n && *n >= 1 && *n <= 6)
                state_set(t, out_key(*idx, "icon_num"), Json(static_cast<uint64_t>(*n)));
        }
    }
}

constexpr std::array<std::string_view, 8> kSources = {"mic",   "app",     "game",    "comms",
                                                      "music", "browser", "desktop", "generic"};

void apply_channels_topic(StateTree& t, const Json& payload) {
    const Json* ins = json_member(payload, "inputs");
    if (!ins || !ins->is_array()) return;
    for (const Json& in : *ins) {
        auto idx = engine_index(in, "index");
        if (!idx || *idx >= kEngineChannels) continue;
        if (const std::string* name = engine_text(in, "name"))
            if (auto clean = clean_name(*name)) state_set(t, ch_key(*idx, "name"), *clean);
        // A source not in kSources leaves the key as it was.
        if (const std::string* src = engine_text(in, "source"))
            for (auto known : kSources)
                if (*src == known) state_set(t, ch_key(*idx, "source"), *src);
        if (auto b = engine_bool(in, "has_device")) state_set(t, ch_key(*idx, "has_device"), *b);
        if (auto b = engine_bool(in, "visible")) state_set(t, ch_key(*idx, "visible"), *b);
    }
}

// The persona voice of a channel as a snapshot or an echo reports it.
void apply_persona_voice(StateTree& t, uint64_t c, const Json& obj) {
    // A missing or empty voiceId clears the stored choice, which makes persona_keys_publish fall
    // back to the DSP voice. Call this before that function.
    const std::string* chosen = engine_text(obj, "voiceId");
    if (chosen && !chosen->empty()) t.persona_voice_ids[c] = *chosen;
    else t.persona_voice_ids[c].reset();
}

}  // namespace

void engine_apply_levels(StateTree& t, const Json& msg) {
    apply_peaks(t, msg, "input_peak_db", ch_peak_keys());
    apply_peaks(t, msg, "output_peak_db", out_peak_keys());
    // The member lists channel numbers, not flags: [0, 2] turns 0 and 2 on and the others off.
    // Writing each channel is what switches off one that has dropped out of the list. Without the
    // array no live flag is touched.
    if (const Json* live = json_member(msg, "persona_live"); live && live->is_array()) {
        std::array<bool, kEngineChannels> on{};
        for (const Json& v : *live)
            if (auto c = json_as_uint(v); c && *c < kEngineChannels) on[*c] = true;
        for (size_t c = 0; c < kEngineChannels; ++c) state_set_meter(t, persona_live_keys()[c], on[c]);
    }
    if (auto lat = engine_number(msg, "hw_latency_ms")) state_set_meter(t, "engine.latency_ms", state_number(*lat));
    if (const Json* clips = json_member(msg, "input_clips"); clips && clips->is_array()) {
        size_t i = 0;
        for (const Json& v : *clips) {
            if (i >= kEngineChannels) break;
            // Entries go by position and may be booleans or numbers above zero: [true, 0, 3] gives
            // on, off, on. An entry that yields no number is written as off rather than skipped,
            // unlike a peak.
            bool clip = v.is_boolean() ? v.get<bool>() : (json_as_number(v).value_or(0.0) > 0.0);
            state_set_meter(t, ch_clip_keys()[i], clip);
            ++i;
        }
    }
}

// Missing fields of a listed channel or output are written as defaults (unity volume, not muted,
// not soloed), so nothing older shows through. Channels or outputs beyond the end of a list are
// left alone.
void engine_apply_snapshot(StateTree& t, const Json& msg) {
    note_engine_seen(t);
    if (!t.snapshot_seen) {
        t.snapshot_seen = true;
        ++t.layout_rev;
    }

    if (const Json* chans = json_member(msg, "channels"); chans && chans->is_array()) {
        uint64_t i = 0;
        for (const Json& ch : *chans) {
            if (i >= kEngineChannels) break;
            // The engine sends amplitude; the state holds a fader position, so the default 1.0
            // goes through the taper too.
            state_set(t, ch_key(i, "volume"), state_number(fader_from_amplitude(engine_number(ch, "volume").value_or(1.0))));
            state_set(t, ch_key(i, "muted"), engine_bool(ch, "muted").value_or(false));
            state_set(t, ch_key(i, "soloed"), engine_bool(ch, "soloed").value_or(false));
            ++i;
        }
    }

    if (const Json* outs = json_member(msg, "outputs"); outs && outs->is_array()) {
        uint64_t n = outs->size();
        if (!t.engine_outputs || *t.engine_outputs != n) {
            // The list's full length is kept, even above kEngineOutputs; the limit is applied
            // where the count is used.
            t.engine_outputs = n;
            state_set_hw_count(t);
        }
        uint64_t i = 0;
        for (const Json& o : *outs) {
            if (i >= kEngineOutputs) break;
            state_set(t, out_key(i, "volume"), state_number(fader_from_amplitude(engine_number(o, "volume").value_or(1.0))));
            state_set(t, out_key(i, "muted"), engine_bool(o, "muted").value_or(false));
            ++i;
        }
    }

    // Every route of the mixer is written: one the snapshot leaves out is off
    // at unity gain.
    struct Route {
        bool on = false;
        double pos = kUnityRoutePos;
    };
    // Collected first and written afterwards, so each route key gets one value; if the snapshot
    // names a route twice, the last entry wins.
    std::array<std::array<Route, kEngineOutputs>, kEngineChannels> routes{};
    if (const Json* rs = json_member(msg, "routes"); rs && rs->is_array()) {
        for (const Json& r : *rs) {
            auto c = channel_of(r);
            auto s = strip_of(r);
            if (!c || !s) continue;
            routes[*c][*s] = Route{engine_bool(r, "enabled").value_or(false),
                                   route_gain_pos(engine_number(r, "gain").value_or(1.0))};
        }
    }
    uint64_t total;
    // A reported length of 7 to 12 is taken as it is. Otherwise the total is 6 plus the hardware
    // count: a length of 4 with 3 published outputs gives 6 + 3 = 9. The limit that follows keeps
    // the column index inside the routes table.
    if (t.engine_outputs && *t.engine_outputs >= 7 && *t.engine_outputs <= 12) total = *t.engine_outputs;
    else total = 6 + (t.published_hw_count ? *t.published_hw_count : t.deck_hw_outputs);
    total = std::min<uint64_t>(total, kEngineOutputs);
    for (uint64_t c = 0; c < kEngineChannels; ++c) {
        for (uint64_t o = 0; o < total; ++o) {
            state_set(t, route_key(c, o, "on"), routes[c][o].on);
            state_set(t, route_key(c, o, "gain"), state_number(routes[c][o].pos));
        }
    }

    if (const Json* ps = json_member(msg, "persona"); ps && ps->is_array()) {
        uint64_t c = 0;
        for (const Json& p : *ps) {
            if (c >= kEngineChannels) break;
            auto enabled = engine_bool(p, "enabled");
            state_set(t, persona_key(c, "enabled"), enabled.value_or(false));
            // An absent or empty DSP voice keeps the voice_id already in the state.
            if (const std::string* dsp = engine_text(p, "dspVoiceId"); dsp && !dsp->empty())
                state_set(t, persona_key(c, "voice_id"), *dsp);
            apply_persona_voice(t, c, p);
            t.persona_enabled[c] = enabled.value_or(false) ? 1 : 0;
            ++c;
        }
    }

    if (const Json* app = json_member(msg, "app"); app && app->is_object())
        for (const auto& [topic, payload] : app->items()) engine_apply_publish(t, topic, payload);

    t.snapshotted = true;
    state_set(t, "engine.state_protocol", true);
    // Needed even though a catalog topic above may already have published: an unchanged catalog
    // does not, and the persona fields written here would then never reach the voice keys.
    persona_keys_publish(t);
}

namespace {

// A mixer key with its state hash, made once: every change of a moving
// fader or route lands on one, thousands of times a second.
struct HashedKey {
    // The hash must belong to exactly this text, since set_key hands both over as a pair; build
    // entries through hashed().
    std::string text;
    uint32_t hash = 0;
};

HashedKey hashed(std::string text) {
    // Taken before the text is moved out; afterwards there would be no reliable string left to
    // hash.
    const uint32_t hash = state_key_hash(text);
    return {std::move(text), hash};
}

struct MixerKeys {
    std::array<HashedKey, kEngineChannels> ch_muted, ch_soloed, ch_volume;
    std::array<HashedKey, kEngineOutputs> out_muted, out_volume;
    // Indexed by channel first, then output.
    std::array<std::array<HashedKey, kEngineOutputs>, kEngineChannels> route_on, route_gain;
};

// These texts must match what ch_key, out_key and route_key build, or a change would land on a
// different entry from the one the snapshot wrote.
const MixerKeys& mixer_keys() {
    static const MixerKeys keys = [] {
        MixerKeys k;
        for (uint64_t c = 0; c < kEngineChannels; ++c) {
            k.ch_muted[c] = hashed(fmt::format("mixer.ch.{}.muted", c));
            k.ch_soloed[c] = hashed(fmt::format("mixer.ch.{}.soloed", c));
            k.ch_volume[c] = hashed(fmt::format("mixer.ch.{}.volume", c));
            for (uint64_t s = 0; s < kEngineOutputs; ++s) {
                k.route_on[c][s] = hashed(fmt::format("mixer.route.{}.{}.on", c, s));
                k.route_gain[c][s] = hashed(fmt::format("mixer.route.{}.{}.gain", c, s));
            }
        }
        for (uint64_t s = 0; s < kEngineOutputs; ++s) {
            k.out_muted[s] = hashed(fmt::format("mixer.out.{}.muted", s));
            k.out_volume[s] = hashed(fmt::format("mixer.out.{}.volume", s));
        }
        return k;
    }();
    return keys;
}

void set_key(StateTree& t, const HashedKey& key, Json value) { state_set_hashed(t, key.text, key.hash, std::move(value)); }

}  // namespace

void engine_apply_mixer_change(StateTree& t, const MixerChange& m) {
    const bool has_c = m.channel && *m.channel < kEngineChannels;
    const bool has_s = m.strip && *m.strip < kEngineOutputs;
    // The 0 is just a filler for a missing or out-of-range index. Each case has to test has_c or
    // has_s before using it, or a bad message would alter channel or output 0.
    const uint64_t c = has_c ? *m.channel : 0;
    const uint64_t s = has_s ? *m.strip : 0;
    const MixerKeys& k = mixer_keys();
    switch (m.kind) {
    case MixerChangeKind::set_mute:
        if (has_c && m.muted) set_key(t, k.ch_muted[c], *m.muted);
        break;
    case MixerChangeKind::set_solo:
        if (has_c && m.soloed) set_key(t, k.ch_soloed[c], *m.soloed);
        break;
    case MixerChangeKind::set_volume:
        if (has_c && m.value) set_key(t, k.ch_volume[c], state_number(fader_from_amplitude(*m.value)));
        break;
    case MixerChangeKind::set_mute_output:
        if (has_s && m.muted) set_key(t, k.out_muted[s], *m.muted);
        break;
    case MixerChangeKind::set_output_volume:
        if (has_s && m.value) set_key(t, k.out_volume[s], state_number(fader_from_amplitude(*m.value)));
        break;
    case MixerChangeKind::set_route:
        // A missing enabled flag turns the route off, whereas the other kinds ignore a message
        // without its value.
        if (has_c && has_s) set_key(t, k.route_on[c][s], m.enabled.value_or(false));
        break;
    case MixerChangeKind::set_route_gain:
        // Uses the same conversion as the snapshot, so a gain of 1.0 lands on 0.78 by either way.
        if (has_c && has_s && m.value) set_key(t, k.route_gain[c][s], state_number(route_gain_pos(*m.value)));
        break;
    }
}

// Tries a published topic first, then the mixer kinds, then the persona types. A type that matches
// none of them is ignored.
void engine_apply_change(StateTree& t, const Json& change) {
    const std::string* type = engine_text(change, "type");
    if (!type) return;
    const std::string& ty = *type;
    if (ty == "app_publish") {
        const std::string* topic = engine_text(change, "topic");
        const Json* data = json_member(change, "data");
        if (topic && data) engine_apply_publish(t, *topic, *data);
        return;
    }
    if (auto kind = mixer_change_kind(ty)) {
        engine_apply_mixer_change(t, mixer_change_of(*kind, change));
        return;
    }
    auto c = channel_of(change);
    if (ty == "persona_enable") {
        if (!c) return;
        // Key, chosen voice and enabled flag are all set before the publish call, which reads each
        // of them.
        state_set(t, persona_key(*c, "enabled"), true);
        if (const std::string* dsp = engine_text(change, "dspVoiceId")) state_set(t, persona_key(*c, "voice_id"), *dsp);
        apply_persona_voice(t, *c, change);
        t.persona_enabled[*c] = 1;
        persona_keys_publish(t);
    } else if (ty == "persona_disable") {
        if (!c) return;
        // The voice_id key and the chosen voice stay stored; publishing with the flag at 0 turns
        // the catalog's voice keys off and empties the voice name.
        state_set(t, persona_key(*c, "enabled"), false);
        t.persona_enabled[*c] = 0;
        persona_keys_publish(t);
    }
}

void engine_apply_publish(StateTree& t, std::string_view topic, const Json& payload) {
    // Payloads whose version is missing or not 1 are dropped whole, before anything is stored.
    if (auto v = engine_index(payload, "v"); !v || *v != 1) return;
    bool outputs = topic == "outputs";
    bool channels = topic == "channels";
    if (!outputs && !channels && topic != "persona_catalog" && topic != "persona_channels") return;
    auto it = t.engine_topics.find(topic);
    // Comparing with the stored payload keeps a repeated topic from raising the layout revision.
    bool same = it != t.engine_topics.end() && state_value_equal(it->second, payload);
    if (!same) {
        if (it == t.engine_topics.end()) t.engine_topics.emplace(std::string(topic), payload);
        else it->second = payload;
        ++t.layout_rev;
    }
    // The payload is stored by now, which the catalog case relies on, as persona_keys_publish
    // reads it back from the tree. Outputs and channels are applied even when unchanged;
    // persona_channels is only stored.
    if (outputs) apply_outputs_topic(t, payload);
    else if (channels) apply_channels_topic(t, payload);
    else if (!same && topic == "persona_catalog") persona_keys_publish(t);
}

void persona_keys_publish(StateTree& t) {
    const Json* catalog = state_engine_topic(t, "persona_catalog");
    // Persona changes that come before the catalog write no voice keys; their inputs wait in the
    // tree until the catalog arrives and runs this again.
    if (!catalog) return;
    struct Voice {
        std::string id;
        std::string name;
        bool is_dsp;
    };
    std::vector<Voice> voices;
    if (const Json* vs = json_member(*catalog, "voices"); vs && vs->is_array()) {
        for (const Json& v : *vs) {
            const std::string* id = engine_text(v, "id");
            if (!id || !is_voice_id(*id)) continue;
            std::optional<std::string> name;
            if (const std::string* n = engine_text(v, "name")) name = clean_name(*n);
            const std::string* kind = engine_text(v, "kind");
            // A voice without a usable name is shown by its id.
            voices.push_back(Voice{*id, name ? *name : *id, kind && *kind == "dsp"});
        }
    }
    for (uint64_t c = 0; c < kEngineChannels; ++c) {
        uint8_t state = t.persona_enabled[c];
        // Only 0 (off) and 1 (on) are acted on; with any other value the channel's voice keys and
        // name stay untouched.
        if (state > 1) continue;
        const std::optional<std::string>& chosen = t.persona_voice_ids[c];
        std::optional<std::string> dsp;
        // Read from the state key, not from a field, so voice_id must be written before this runs.
        // The text is copied out before the writes below change the tree.
        if (const Json* d = state_get(t, persona_key(c, "voice_id")); d && d->is_string()) dsp = d->get<std::string>();
        std::string name;
        for (const Voice& v : voices) {
            bool on;
            // A disabled channel has each voice off. An enabled one with a chosen voice matches on
            // that id; without one, only DSP voices are decided, against voice_id. With DSP voices
            // a and b, another voice c and voice_id "b", a goes off, b goes on and the key of c is
            // left as it stands.
            if (state == 0) on = false;
            else if (chosen) on = *chosen == v.id;
            else if (v.is_dsp) on = dsp && *dsp == v.id;
            else continue;
            if (on) name = v.name;
            state_set(t, fmt::format("persona.ch.{}.voice.{}.on", c, v.id), on);
        }
        // Written even when no voice matched, so the name becomes empty rather than keeping that
        // of an earlier voice.
        state_set(t, persona_key(c, "voice_name"), name);
    }
}

}  // namespace morvik
