#pragma once
// The Bench's requests that read the host's picture: "ping", "state_get",
// "live_get", "bench_log", "apps_recent" and "page_preview".
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "bench/dispatch.hpp"
#include "core/json.hpp"

namespace morvik {

struct IntegrationHub;
struct StateTree;

inline constexpr std::string_view kPageNotMorvikText = "That page is not one of Morvik's.";
inline constexpr size_t kBenchLogChars = 600;
inline constexpr unsigned kBenchLogPerWindow = 30;
inline constexpr std::chrono::seconds kBenchLogWindow{60};

// The engine-seen flag, read under the state tree's lock.
bool engine_seen_flag(IntegrationHub& hub);
// Whether one more "[bench] " line may be written now; every call counts.
bool bench_log_allowed();
// The limiter's rule at a given moment, for one record of (window start, count).
struct BenchLogWindow {
    std::optional<std::chrono::steady_clock::time_point> start;
    unsigned count = 0;
    bool allow(std::chrono::steady_clock::time_point now);
};
// The line "bench_log" writes (none when it is blank): the first 600
// characters, control characters as spaces, trimmed.
std::string bench_log_text(std::string_view text);

// The state tree's entries whose key begins with "mixer." or that the key
// schema knows; the tree must be locked by the caller.
Json state_to_json_known(const StateTree& tree);

// The "state" reply; "v" holds the keys that start with `prefix` (all for "").
Json state_get_reply(IntegrationHub& hub, std::string_view prefix = {});

std::span<const BenchBranch> state_request_branches();

}  // namespace morvik
