#pragma once
// The soundboard's state keys: "soundboard.<id>.name" for every sound kept,
// "soundboard.<id>.playing" while it plays; the id is the slug of the file
// name, extension included.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "state/state.hpp"

namespace morvik {

std::string soundboard_key_id(std::string_view file_name);

// Brings the name keys up to the list: a gone sound's ".name" turns null and
// its ".playing" false (once), then every listed sound's display name.
void soundboard_names_publish(SharedState& state, const std::vector<std::string>& sounds);

// ".playing" false for the names that left, then true for those that joined.
void soundboard_playing_publish(SharedState& state, const std::set<std::string>& before,
                                const std::set<std::string>& now);

}  // namespace morvik
