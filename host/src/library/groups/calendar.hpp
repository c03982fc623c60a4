#pragma once
// The Calendar group: the calendar view, and the next meeting's title,
// countdown and join button. The rows never change; the note shows while
// there is no next meeting to count down to.
#include "library/document.hpp"

namespace morvik {

inline constexpr std::string_view kCalendarLibraryNote =
    "Add your calendar's private address with the gear beside Calendar.";

GroupBody calendar_group(const LibraryLateInputs& in);

}  // namespace morvik
