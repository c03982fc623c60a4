#pragma once
// The REAPER group: the transport while REAPER is connected, and mute, solo
// and record arm for each track of the last track list (the master track
// aside, at most 100 rows).
#include "library/document.hpp"

namespace morvik {

inline constexpr std::string_view kReaperLibraryNote =
    "REAPER isn't connected. Open it, or check its setup with the gear beside REAPER. Its transport and tracks "
    "appear here once it is.";

GroupBody reaper_group(const LibraryLateInputs& in);

}  // namespace morvik
