#pragma once
// The This PC group: apps, files and websites; files and popups; keys and
// text; media; mouse; windows; lock and sleep; clock; timers and counters;
// PC stats; the PC's sound devices and apps; and a blank button for the
// user's own steps, always last.
#include "library/document.hpp"

namespace morvik {

// The six timer and counter buttons, in row order.
Json timer_items_build();

GroupBody pc_group(const LibraryLateInputs& in);

}  // namespace morvik
