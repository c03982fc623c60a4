#pragma once
// The PC's rows of the verb-family table: media modes, webcam settings and
// Photoshop Actions.
#include "hub/verb_families.hpp"

namespace morvik {

void pc_verb_families(VerbFamilyTable& table);

}  // namespace morvik
