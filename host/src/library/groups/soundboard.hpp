#pragma once
// The Soundboard group: a button per sound file that plays it or stops it,
// then one that stops every sound.
#include "deck/deck_names.hpp"
#include "library/document.hpp"

namespace morvik {

inline constexpr size_t kSoundboardSoundsOffered = 200;

// One play button per name, in order; the caller passes at most 200.
Json soundboard_items_build(std::span<const std::string> names, const KeySegments& keys);

GroupBody soundboard_group(const LibraryLateInputs& in);

}  // namespace morvik
