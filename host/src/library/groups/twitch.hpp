#pragma once
// The Twitch group: fixed buttons for the signed-in channel (stream, chat,
// polls and predictions, raids), offered only while "twitch.connected" is
// true; otherwise a note and no rows.
#include "library/document.hpp"

namespace morvik {

GroupBody twitch_group(const LibraryInputs& in);

}  // namespace morvik
