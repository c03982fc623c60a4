#pragma once
// What a generated page (Mixer or Persona) will look like, for the deck
// editor, which cannot draw those pages from the deck document: they hold no
// tiles of their own.
#include <optional>

#include "core/json.hpp"
#include "deck/deck.hpp"

namespace morvik {

struct PersonaSnapshot;

// {"kind","flow","note","sections","tiles","held"} (and "size" for a Persona
// page); none for a page of any other kind.
std::optional<Json> generated_page_preview(const Page& page, const PersonaSnapshot& snapshot);

}  // namespace morvik
