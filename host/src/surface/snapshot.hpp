#pragma once
// The full picture of a compiled page: every watched value the state tree
// holds, keyed by slot number, with the patch number it stands at.
#include <cstdint>

#include "core/json.hpp"

namespace morvik {

struct IntegrationHub;
struct CompiledPage;
struct StateTree;
class StateKeySet;

// The page's patch number for these pending changes: a new number from the
// hub's patch counter (stored as the page's) when one of them is watched by
// the page, else the page's current one.
std::uint64_t session_seq_for_changes(IntegrationHub& hub, const CompiledPage& page, const StateKeySet& changed);

// {"t":"snapshot","seq","v"} built under the state tree's lock.
Json full_picture(const CompiledPage& page, IntegrationHub& hub);
// The same with the lock already held.
Json full_picture_locked(const CompiledPage& page, IntegrationHub& hub, const StateTree& tree);

}  // namespace morvik
