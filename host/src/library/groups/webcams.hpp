#pragma once
// The Webcams group: a row per camera the webcam reader published, with up
// and down steps for each control it reports and an automatic toggle where
// it reports one.
#include <span>
#include <string_view>

#include "library/document.hpp"
#include "library/state_names.hpp"

namespace morvik {

inline constexpr std::string_view kNoWebcamNote =
    "No USB webcam found on this PC. Plug one in: it shows here within 10 seconds.";

// One row per camera, in list order; presence of keys only, values unread.
Json webcam_items_build(std::span<const NamePair> cameras, const StateTree& t);

GroupBody webcam_group(const LibraryInputs& in);

}  // namespace morvik
