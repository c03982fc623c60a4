#pragma once
// The Meld Studio group: going live, recording and the other outputs while
// connected, a row per scene (show, stage, each layer and its effects) and a
// row per audio track (mute, monitor, fader), from the lists Meld Studio last
// gave.
#include "library/document.hpp"

namespace morvik {

// Caps of the scene and track rows.
inline constexpr size_t kMeldSceneRows = 100;
inline constexpr size_t kMeldLayersPerScene = 60;
inline constexpr size_t kMeldEffectsPerLayer = 20;
inline constexpr size_t kMeldTrackRows = 100;

// The scene rows, then the track rows, written one after another.
void meld_scene_rows_write(const MeldLists& lists, LibText& out);
void meld_track_rows_write(const MeldLists& lists, LibText& out);
// The same rows gathered in one array.
Json meld_scene_rows_build(const MeldLists& lists);
Json meld_track_rows_build(const MeldLists& lists);

GroupBody meld_group(const LibraryLateInputs& in);

}  // namespace morvik
