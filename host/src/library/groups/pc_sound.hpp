#pragma once
// The This PC group's sound rows: a row each for the speakers and the
// microphones (a button per device that makes it the default, a volume
// fader, a mute) and a fader and a mute per app playing sound, from the
// sound picture the request read just before the build.
#include <optional>
#include <span>

#include "core/json.hpp"
#include "integrations/sound/keys.hpp"

namespace morvik {

inline constexpr size_t kSoundDevicesOffered = 30;
inline constexpr size_t kSoundAppsOffered = 40;

// One default-device button per device, in order ("out" or "in").
Json sound_device_items_build(std::span<const SoundDevice> devices, std::string_view kind, std::string_view row_icon);
// An app's volume fader and mute button, appended to `out`.
void app_sound_items_build(const AppSound& app, Json& out);

// Inserts the sound rows into the This PC rows: the speakers row, then the
// microphones row, each after the first ten rows (so the microphones come
// first), and the apps row before the last row. Nothing without a picture.
void pc_sound_rows_insert(Json& rows, const std::optional<SoundSnapshot>& sound);

}  // namespace morvik
