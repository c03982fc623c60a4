#pragma once
// The iRacing group: pit-crew requests, chat macros and the screenshot, and
// read-outs of the race with the flag and the pit limiter. The rows never
// change; the note shows only while the simulator is known not to be running.
#include "library/document.hpp"

namespace morvik {

inline constexpr std::string_view kIracingLibraryNote =
    "iRacing isn't running. Its buttons light once you're in a session.";

GroupBody iracing_group(const LibraryLateInputs& in);

}  // namespace morvik
