#pragma once
// The Bench's "bench_library" request: the deck's pages and the Persona
// page's settings read under the saved-deck lock, the integrations' lists
// copied one after another under their own locks (the PC's sound read
// afresh), then the groups that read the state tree built while it is held,
// and the rest after it.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench/dispatch.hpp"
#include "core/json.hpp"
#include "deck/deck.hpp"
#include "library/document.hpp"

namespace morvik {

struct IntegrationHub;

// The reply frame's text, {"groups": [...], "re", "t": "library"}, with "re"
// the request's "qid" when that is a non-negative integer.
std::string library_request(IntegrationHub& hub, const Json& request);

std::span<const BenchBranch> library_request_branches();

}  // namespace morvik
