#pragma once
// The table of verb families: one row per family, given by the module that
// runs it (PC control, the timers, each integration). The router's run, the
// settings check, the connected test and the deck compile read it.
#include "hub/verb_families.hpp"

namespace morvik {

// The table, filled on first use.
const VerbFamilyTable& verb_families();

// Fills the table and hands the deck compile its verb checks. Start-up calls
// it before the first deck is compiled; calling it again does nothing more.
void verb_families_install();

}  // namespace morvik
