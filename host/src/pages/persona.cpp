/*
 * Boils the state tree down to a self-contained snapshot and reads a Persona page's settings. Most
 * facts come from a flat map with keys such as "mixer.ch.0.name", the rest from two engine topics
 * and a few tree fields. A value of the wrong type is treated like a missing one, so bad state
 * leads to defaults and not to errors.
 */
#include "pages/persona.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "deck/deck_names.hpp"
#include "state/state.hpp"

namespace morvik {

namespace {

// The pointer leads into the map itself, so it is good only while the map is unchanged; anything
// kept must be copied.
const Json* value_of(const StateValues& values, const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

// A "visible" key hides its channel or output only when it holds false.
bool hidden_by(const StateValues& values, const std::string& key) {
    const Json* v = value_of(values, key);
    return v && v->is_boolean() && !v->get<bool>();
}

bool in_hw_range(uint64_t n) noexcept { return n >= 1 && n <= kMaxHwOutputs; }

// The engine's own output count says it best (hardware outputs plus six
// buses); then the count it published; then the deck's setting. Each is
// taken only inside 1 to 6, so a wrong count never sizes a page.
uint32_t hw_output_count(const StateTree& t) {
    // A total of 9 gives 3 hardware outputs. A total of 6 would leave none, so it is passed over
    // and the next source is tried.
    if (t.engine_outputs && *t.engine_outputs >= 1 + kMixerBuses && *t.engine_outputs <= kMaxHwOutputs + kMixerBuses)
        return static_cast<uint32_t>(*t.engine_outputs - kMixerBuses);
    if (t.published_hw_count && in_hw_range(*t.published_hw_count)) return *t.published_hw_count;
    if (in_hw_range(t.deck_hw_outputs)) return t.deck_hw_outputs;
    return kDefaultHwOutputs;
}

}  // namespace

PersonaSnapshot persona_snapshot(const StateTree& t) {
    const StateValues& values = t.values;
    PersonaSnapshot s;

    // Gathered in ascending order, so the front is the lowest microphone channel. With microphones
    // on 1 and 4, `first_mic` is 1 and `only_mic` stays empty.
    std::vector<uint32_t> mics;
    for (uint32_t n = 0; n < kMixerChannels; ++n) {
        const Json* src = value_of(values, fmt::format("mixer.ch.{}.source", n));
        if (src && src->is_string() && src->get_ref<const std::string&>() == "mic") mics.push_back(n);
    }
    if (!mics.empty()) s.first_mic = mics.front();
    if (mics.size() == 1) s.only_mic = mics.front();

    if (!t.engine_topics.empty()) {
        if (const Json* topic = state_engine_topic(t, "persona_channels")) {
            const Json* channels = json_member(*topic, "channels");
            if (channels && channels->is_array()) {
                for (const Json& el : *channels) {
                    const Json* index = json_member(el, "index");
                    const std::string* voice = json_member_str(el, "voice_id");
                    if (!index || !voice) continue;
                    auto i = json_as_uint(*index);
                    // The index goes straight into a seven-element array, so its type and range
                    // are settled first. If two entries name one channel, the later wins.
                    if (!index->is_number_integer() || !i || *i >= kMixerChannels) continue;
                    s.voice_ids[*i] = *voice;
                }
            }
        }
    }

    // A flag is needed because 0 is both the starting value and a real answer. With channels 0 and
    // 1 hidden the result is 2; with all hidden it stays 0.
    bool visible_found = false;
    for (uint32_t n = 0; n < kMixerChannels; ++n) {
        if (hidden_by(values, fmt::format("mixer.ch.{}.visible", n))) {
            s.hidden_channels.insert(n);
        } else if (!visible_found) {
            s.first_visible = n;
            visible_found = true;
        }
    }
    // Covers all twelve numbers whatever the engine has, so the hidden set does not depend on the
    // hardware count chosen further down.
    for (uint32_t m = 0; m < kSnapshotOutputs; ++m)
        if (hidden_by(values, fmt::format("mixer.out.{}.visible", m))) s.hidden_outputs.insert(m);

    // Unlike `channel_names`, this gets no default: it stays empty when the engine gives no name.
    if (s.only_mic) {
        const Json* name = value_of(values, fmt::format("mixer.ch.{}.name", *s.only_mic));
        if (name && name->is_string()) s.only_mic_name = name->get<std::string>();
    }

    if (!t.engine_topics.empty())
        if (const Json* cat = state_engine_topic(t, "persona_catalog")) s.catalog = *cat;

    // Starting from an empty list and channel 0 makes position n the name of channel n.
    std::vector<std::string> names;
    names.reserve(kMixerChannels);
    mixer_channel_names(values, 0, kMixerChannels, names);
    for (uint32_t n = 0; n < kMixerChannels; ++n) s.channel_names[n] = std::move(names[n]);

    for (uint32_t m = 0; m < kSnapshotOutputs; ++m) s.output_icons[m] = output_icon(values, m);

    s.hw_output_count = hw_output_count(t);
    s.front_app = t.front_app;
    s.engine_pending = !t.snapshotted;
    s.engine_seen = t.engine_seen;
    return s;
}

PersonaPageSettings persona_page_settings(const Json& settings) {
    constexpr size_t kMaxFavorites = 200;
    PersonaPageSettings p;
    if (const Json* favs = json_member(settings, "favorites"); favs && favs->is_array()) {
        for (const Json& f : *favs) {
            // The cap counts ids kept, so malformed or repeated entries do not use up places. It
            // also keeps the linear duplicate search below short.
            if (p.favorites.size() >= kMaxFavorites) break;
            if (!f.is_string()) continue;
            const std::string& id = f.get_ref<const std::string&>();
            if (!is_short_id(id, 64)) continue;
            if (std::find(p.favorites.begin(), p.favorites.end(), id) != p.favorites.end()) continue;
            p.favorites.push_back(id);
        }
    }
    if (const Json* ch = json_member(settings, "channel"); ch && ch->is_number_integer()) {
        // A number above 6 leaves the channel unset instead of being clamped, so the page picks a
        // channel by its own rules.
        if (auto n = json_as_uint(*ch); n && *n < kMixerChannels) p.channel = static_cast<uint32_t>(*n);
    }
    // Any text other than "favorites" reads as false.
    if (const std::string* show = json_member_str(settings, "show")) p.show_favorites = *show == "favorites";
    if (const std::string* size = json_member_str(settings, "size"); size && (*size == "small" || *size == "large"))
        p.size = *size;
    return p;
}

void mixer_channel_names(const StateValues& values, uint32_t from, uint32_t to, std::vector<std::string>& out) {
    for (uint32_t n = from; n < to; ++n) {
        const Json* name = value_of(values, fmt::format("mixer.ch.{}.name", n));
        out.push_back(name && name->is_string() ? name->get<std::string>() : channel_default_name(n));
    }
}

// Channels 0 to 4 are numbered from 1 for display, and every number above 5 falls into the last
// name.
std::string channel_default_name(uint32_t channel) {
    if (channel < 5) return fmt::format("Input {}", channel + 1);
    if (channel == 5) return "Desktop";
    return "Communications";
}

std::optional<std::string> output_icon(const StateValues& values, uint32_t output) {
    const Json* icon = value_of(values, fmt::format("mixer.out.{}.icon", output));
    if (!icon || !icon->is_string()) return std::nullopt;
    const std::string& text = icon->get_ref<const std::string&>();
    if (text == "default") return std::nullopt;
    return text;
}

// The range is tested again because a snapshot can also be made without `persona_snapshot`, with
// no count set.
uint32_t snapshot_hw_outputs(const PersonaSnapshot& snapshot) noexcept {
    if (snapshot.hw_output_count && in_hw_range(*snapshot.hw_output_count)) return *snapshot.hw_output_count;
    return kDefaultHwOutputs;
}

}  // namespace morvik
