#pragma once
// The Streamer.bot group: one button per enabled action, a row per action
// group ("Actions" first, then by lower-cased name), and a setup button that
// runs an action picked later.
#include "library/document.hpp"

namespace morvik {

GroupBody streamerbot_group(const LibraryLateInputs& in);

}  // namespace morvik
