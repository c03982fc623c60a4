#pragma once
// The Assetto Corsa Competizione group: the user's own keys for the car
// (to be filled in after placing), lit from the car's state, and read-outs
// of the race with the flag. The rows never change; the note shows only
// while the game is known not to be running.
#include "library/document.hpp"

namespace morvik {

inline constexpr std::string_view kAccLibraryNote = "ACC isn't running. Its buttons light once you're on track.";

GroupBody acc_group(const LibraryLateInputs& in);

}  // namespace morvik
