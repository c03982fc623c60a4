#pragma once
// The NVIDIA Broadcast group: one toggle per effect of the integration's own
// effect table, in three rows by the device it works on (microphone,
// speakers, camera). The rows never change; the note shows until NVIDIA
// Broadcast answers.
#include "library/document.hpp"

namespace morvik {

inline constexpr std::string_view kNvbLibraryNote =
    "Lit once NVIDIA Broadcast (2.3 or later) answers on this PC; open it to use these buttons.";

// Appends the three effect rows to `rows`.
void nvb_effect_items_build(Json& rows);

GroupBody nvbroadcast_group(const LibraryLateInputs& in);

}  // namespace morvik
