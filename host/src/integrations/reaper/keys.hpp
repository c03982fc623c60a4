#pragma once
// REAPER's state keys: "reaper.connected", the transport's "reaper.playing",
// "reaper.recording", "reaper.paused", "reaper.metronome" (only when told),
// and per track number ".name", ".muted", ".soloed", ".armed". A track REAPER
// no longer has keeps its keys, ".name" null and the flags false, set once.
#include <optional>

#include "integrations/reaper/settings.hpp"

namespace morvik {

void reaper_publish(ReaperHandle& h, std::optional<ReaperState> state);

}  // namespace morvik
