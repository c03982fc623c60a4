#pragma once
// The Mix It Up group: the commands in a row per kind, the command switch
// while connected, and four buttons per counter.
#include "library/document.hpp"

namespace morvik {


GroupBody mixitup_group(const LibraryLateInputs& in);

}  // namespace morvik
