#pragma once
// The vMix group: the Program row (cut, fade, stream, record) while vMix is
// connected, and cut, preview and audio for each of the first 100 inputs of
// vMix's last list.
#include "library/document.hpp"

namespace morvik {

inline constexpr std::string_view kVmixLibraryNote =
    "vMix isn't connected. Open it, or check its setup with the gear beside vMix. Its inputs appear here once it is.";

GroupBody vmix_group(const LibraryLateInputs& in);

}  // namespace morvik
