#pragma once
// The prune of items an application no longer has. Every key of a vanished
// item ("<prefix><item>.<anything>") is retired: set to null at once, so the
// surfaces showing it get their null at the next tick, and then taken out of
// the state tree (`state_retire`). An application that renames its items
// without end thus never grows the tree beyond what it lists now.
//
// Use, with the tree held (one hold for the whole prune):
//   state->with([&](StateTree& t) { prune_vanished(t, "obs.input.", kept_slugs); });
// `kept` holds the item parts (usually slugs) of the items the application
// still lists.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "state/state.hpp"

namespace morvik {

// Retires the keys of every item under `prefix` (which ends in ".") whose
// item part, the text up to the next ".", is not in `kept`. Items whose keys
// all hold null already are left alone. Gives the number of items cleared.
std::size_t prune_vanished(StateTree& t, std::string_view prefix, const std::set<std::string, std::less<>>& kept);

}  // namespace morvik
