#pragma once
// The X-Plane 12 group: one press button per control of the integration's
// control table, in four rows by its group, then read-outs and a button for
// any command. The rows never change; the note shows unless X-Plane is
// connected.
#include "library/document.hpp"

namespace morvik {

inline constexpr std::string_view kXplaneLibraryNote =
    "X-Plane isn't connected. Open X-Plane 12: its buttons light once it is.";

GroupBody xplane_group(const LibraryLateInputs& in);

}  // namespace morvik
