#pragma once
// The prune of items an application no longer has. Items are never deleted
// from the state tree: each vanished item's ".name" key is set to null and its
// other marked keys (flags to false, numbers and texts to null where the
// integration says so), once: an item whose ".name" already holds null is left
// alone.
//
// Use, with the tree held (one hold for the whole prune):
//   static const PruneMark kMarks[] = {{"muted", false}};
//   state->with([&](StateTree& t) { prune_vanished(t, "obs.input.", kept_slugs, kMarks, state_publish_obs); });
// `kept` holds the item parts (usually slugs) of the items the application
// still lists.
#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "state/state.hpp"

namespace morvik {

// A key to set for each vanished item: "<prefix><item>.<suffix>" := value.
struct PruneMark {
    std::string_view suffix;
    Json value;
};

// How the prune writes: `state_publish`, or an integration's narrower writer.
using StateWriter = bool (*)(StateTree&, std::string_view, Json);

// Every key "<prefix><item>.name" whose item is not in `kept` and whose value
// is not null: ".name" := null, then each mark. Gives the number of items
// cleared.
std::size_t prune_vanished(StateTree& t, std::string_view prefix, const std::set<std::string, std::less<>>& kept,
                           std::span<const PruneMark> marks, StateWriter write = state_publish);

}  // namespace morvik
