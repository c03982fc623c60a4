#pragma once
// The Elite Dangerous group: one press button per control of the
// integration's control table, in four rows by its group, then read-outs of
// fuel, cargo, fire group and legal state. The rows never change; the note
// shows only while the game is known not to be running.
#include "library/document.hpp"

namespace morvik {

inline constexpr std::string_view kEliteLibraryNote = "Elite Dangerous isn't running. Its buttons light once it is.";

GroupBody elite_group(const LibraryLateInputs& in);

}  // namespace morvik
