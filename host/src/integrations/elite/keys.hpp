#pragma once
// Elite Dangerous: where its folders are, whether it runs, and what its
// Status.json says as "elite." keys.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "integrations/common/sim.hpp"

namespace morvik {

// Steam's app id of the game, whose Proton prefix holds the folders on Linux.
inline constexpr std::string_view kEliteSteamApp = "359320";
inline constexpr std::string_view kEliteProcess = "elitedangerous64";

struct ElitePaths {
    std::filesystem::path journal;   // holds Status.json
    std::filesystem::path bindings;  // holds the key-binding files
};

// From USERPROFILE and LOCALAPPDATA when both are set, else from the Steam
// Proton prefix of the game under HOME when it exists; none otherwise.
std::optional<ElitePaths> elite_paths_from(const char* userprofile, const char* localappdata, const char* home);
// The same from this process's environment.
std::optional<ElitePaths> elite_paths();

// Whether a running process is the game. Blocking.
bool elite_is_running();

// The 18 flag keys in table order, then fuel, cargo, fire group, legal state
// and the three pip keys.
SimPairs elite_status_parse(const Json& status);
// The pairs of a Status.json's text; none when it is not UTF-8 or not JSON.
std::optional<SimPairs> elite_status_of(std::string_view text);

}  // namespace morvik
