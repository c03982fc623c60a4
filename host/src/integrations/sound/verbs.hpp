#pragma once
// The six verbs that change the PC's sound: the default devices' volume and
// mute, which device is the default, and one app's volume and mute.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/sound/client.hpp"

namespace morvik {

// The first broken rule of a sound verb's settings, or none.
std::optional<std::string> sound_verb_check(std::string_view id, const Json& settings);

// Reads the picture, makes the change and reads the picture again: one job,
// with the sound server's answer limit for all of it. Blocking.
std::expected<SoundSnapshot, VerbError> sound_run_verb(SoundEndpoints& endpoints, std::string_view id,
                                                       const Json& settings);

// Changes every stream of one app on the default output; "{} isn't playing
// sound" when it has none by now. Blocking.
Status sound_app_apply(SoundEndpoints& endpoints, std::string_view app, std::optional<double> level,
                       std::optional<bool> mute, SoundDeadline by = sound_deadline());

// The row of the verb-family table: check, run on the blocking pool, publish.
void sound_verb_family(VerbFamilyTable& table);

}  // namespace morvik
