#pragma once
// The PC's sound picture and its state keys under "sound.".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/state.hpp"

namespace morvik {

struct SoundDevice {
    std::string id;
    std::string name;
    bool operator==(const SoundDevice&) const = default;
};

// One app playing on the default output: the file name of its program, the
// volume and mute of its first stream, and every stream it has.
struct AppSound {
    std::string id;
    std::string name;
    double volume = 1.0;
    bool muted = false;
    std::vector<uint32_t> streams;
    bool operator==(const AppSound&) const = default;
};

struct SoundSnapshot {
    std::optional<double> out_volume;
    std::optional<double> in_volume;
    std::vector<SoundDevice> outputs;
    std::vector<SoundDevice> inputs;
    std::vector<AppSound> apps;
    std::optional<std::string> default_output;
    std::optional<std::string> default_input;
    std::optional<bool> out_muted;
    std::optional<bool> in_muted;
    bool operator==(const SoundSnapshot&) const = default;
};

// "d" and the first 12 lower-case hex digits of the SHA-256 of the id.
std::string sound_key_id(std::string_view id);

// Writes a picture's keys, or given none sets the four top keys to null;
// then clears (once) every device and app no longer in the picture. One hold
// of the state tree's lock for the whole.
void sound_publish(SharedState& state, const std::optional<SoundSnapshot>& snapshot);

}  // namespace morvik
