#pragma once
// The copy of the engine's mixer and persona state that page builders work
// from. Whoever builds pages takes the state tree's lock, calls
// `persona_snapshot`, lets the lock go and only then builds, so building never
// reads the live tree. Also the small readers those builders share: a Persona
// page's settings, channel names and output icons. (Whether a catalogue voice
// can be used now is `voice_paused`, in engine/verbs.hpp.)
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace morvik {

struct StateTree;
class StateValues;

// The mixer's input channels (the same numbers name the persona channels)
// and the outputs a snapshot looks at.
inline constexpr uint32_t kMixerChannels = 7;
inline constexpr uint32_t kSnapshotOutputs = 12;

// Hardware outputs come first in the engine's numbering, then six buses.
inline constexpr uint32_t kMixerBuses = 6;
inline constexpr uint32_t kDefaultHwOutputs = 3;
inline constexpr uint32_t kMaxHwOutputs = 6;

struct PersonaSnapshot {
    std::array<std::string, kMixerChannels> channel_names;
    std::array<std::optional<std::string>, kMixerChannels> voice_ids;
    std::array<std::optional<std::string>, kSnapshotOutputs> output_icons;
    std::optional<uint32_t> only_mic;
    std::optional<std::string> only_mic_name;
    std::optional<uint32_t> first_mic;
    uint32_t first_visible = 0;
    std::set<uint32_t> hidden_channels;
    std::set<uint32_t> hidden_outputs;
    std::optional<uint32_t> hw_output_count;  // 1 to 6 when set
    std::optional<std::string> front_app;
    std::optional<Json> catalog;  // the "persona_catalog" topic, any JSON type
    bool engine_pending = true;   // the engine's first state picture is not applied yet
    bool engine_seen = false;     // the engine has been seen since the host started
};

struct PersonaPageSettings {
    std::vector<std::string> favorites;  // at most 200 distinct voice ids
    std::optional<uint32_t> channel;     // 0 to 6
    bool show_favorites = false;
    std::optional<std::string> size;  // "small" or "large"
};

// Reads the tree; the caller holds its lock.
PersonaSnapshot persona_snapshot(const StateTree& t);

// Any value; what is missing or malformed reads as empty, none or false.
PersonaPageSettings persona_page_settings(const Json& settings);

// Appends the display name of each channel in [from, to), ascending.
void mixer_channel_names(const StateValues& values, uint32_t from, uint32_t to, std::vector<std::string>& out);

// "Input 1" to "Input 5", "Desktop", then "Communications".
std::string channel_default_name(uint32_t channel);

// The icon of an output: its "mixer.out.{m}.icon" text unless "default".
std::optional<std::string> output_icon(const StateValues& values, uint32_t output);

// The hardware-output count that sizes pages: the snapshot's when it is 1 to
// 6, otherwise 3.
uint32_t snapshot_hw_outputs(const PersonaSnapshot& snapshot) noexcept;

}  // namespace morvik
