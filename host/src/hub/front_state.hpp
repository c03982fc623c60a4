#pragma once
// What the front-app follower shares with the Bench's "apps_recent": the app
// seen in front last, the recent apps, and how long the Bench wants them read.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace morvik {

// One app as the follower reports it.
struct FrontApp {
    std::string id;    // the program's file name, normalised: lower case, no ".exe"
    std::string name;  // its description, or the id when there is none
    bool operator==(const FrontApp&) const = default;
};

inline constexpr size_t kRecentAppsMax = 12;

struct FrontAppState {
    std::vector<FrontApp> recent;  // newest first, each id once, at most 12
    std::optional<FrontApp> current;
    std::optional<std::chrono::steady_clock::time_point> watch_until;
};

}  // namespace morvik
