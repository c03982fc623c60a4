#pragma once
// The OBS Studio group: a button per scene, stream and record, a mute per
// input that carries sound, and a source switch; while OBS is connected also
// studio mode with a preview per scene, transitions, filters, media inputs,
// scene collections, profiles, screenshots and chapter markers.
#include "library/document.hpp"

namespace morvik {

// One button per scene entry, in the order given.
Json obs_scene_items_build(const std::vector<NamePair>& scenes);
// One mute per input whose ".muted" key is present, in the order given.
Json obs_mute_items_build(const std::vector<ObsInputRead>& inputs);
// One switch per filter that names its source, at most `limit`.
Json obs_filter_items_build(const std::vector<ObsFilterRead>& filters, size_t limit);
// Play or pause, restart and stop per input whose ".playing" key is present.
Json obs_media_items_build(const std::vector<ObsInputRead>& inputs);

GroupBody obs_group(const LibraryLateInputs& in);

}  // namespace morvik
