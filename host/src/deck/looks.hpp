#pragma once
// The looks document: the visual themes of the deck window and the phones and
// the choices a look is made of (lights, presses, ambients, backgrounds).
#include "core/json.hpp"

namespace morvik {

// Parsed once on first use and shared read-only by every thread.
const Json& looks_document();

}  // namespace morvik
