#pragma once
// The TeamSpeak group: three toggles of the own TeamSpeak client (microphone
// mute, speaker mute, away), each lit from its "ts." key, with a note while
// TeamSpeak is not connected.
#include "library/document.hpp"

namespace morvik {

inline constexpr std::string_view kTeamspeakLibraryNote =
    "TeamSpeak isn't connected. Check its setup with the gear beside TeamSpeak: it needs ClientQuery's API key.";

// The three items, always the same: "ts_mic", "ts_speakers", "ts_away".
void teamspeak_items_write(LibText& w);
GroupBody teamspeak_group(const LibraryLateInputs& in);

}  // namespace morvik
