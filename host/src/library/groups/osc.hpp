#pragma once
// The OSC group: one template button that sends an OSC message.
#include "library/document.hpp"

namespace morvik {

GroupBody osc_group(const LibraryInputs& in);

}  // namespace morvik
