#pragma once
// The Streamlabs Desktop group: a button per scene, the stream, record and
// replay buttons while connected, and a mute button per audio source.
#include "library/document.hpp"

namespace morvik {

Json streamlabs_scene_items_build(const std::vector<StreamlabsScene>& scenes);
Json streamlabs_mute_items_build(const std::vector<StreamlabsSource>& sources);

GroupBody streamlabs_group(const LibraryLateInputs& in);

}  // namespace morvik
