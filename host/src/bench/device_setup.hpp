#pragma once
// The Bench's device set-up requests of this build: the soundboard's
// "soundboard_get", "soundboard_set", "sound_add" and "sound_remove"; MIDI's
// "midi_get" and "midi_set"; Mackie Control's "mackie_get" and "mackie_set";
// OSC's "osc_in_get" and "osc_in_set". An
// upload is decoded and written on the blocking pool, never on the session's
// I/O thread.
#include <span>

#include "bench/dispatch.hpp"

namespace morvik {

std::span<const BenchBranch> device_setup_branches();

}  // namespace morvik
