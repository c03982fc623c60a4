#pragma once
// The Pages group: next, previous, the page drawer, and a go-to per page of
// the deck, in deck order.
#include "library/document.hpp"

namespace morvik {

GroupBody pages_group(const LibraryInputs& in);

}  // namespace morvik
