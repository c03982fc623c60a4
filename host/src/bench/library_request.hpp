#pragma once
// The Bench's "bench_library" request: the deck's pages and the Persona
// page's settings read under the saved-deck lock, the integrations' lists
// copied one after another under their own locks (the PC's sound read
// afresh), then the groups that read the state tree built while it is held,
// and the rest after it.
#include <optional>
#include <span>
#include <vector>

#include "bench/dispatch.hpp"
#include "core/json.hpp"
#include "deck/deck.hpp"
#include "library/document.hpp"

namespace morvik {

struct IntegrationHub;

// The reply {"t": "library", "groups": [...]}.
Json library_request(IntegrationHub& hub);

std::span<const BenchBranch> library_request_branches();

}  // namespace morvik
