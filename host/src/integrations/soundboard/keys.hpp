#pragma once
// The soundboard's state keys: "soundboard.<id>.name" for every sound kept,
// "soundboard.<id>.playing" while it plays; the id is the key segment of the
// file name, extension included, among the sounds listed.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "deck/deck_names.hpp"
#include "state/state.hpp"

namespace morvik {

// Brings the name keys up to the list: a gone sound's ".name" turns null and
// its ".playing" false (once), then every listed sound's display name. Gives
// the list's key segments, which the ".playing" keys follow.
KeySegments soundboard_names_publish(SharedState& state, const std::vector<std::string>& sounds);

// ".playing" false for the names that left, then true for those that joined,
// under the segments of the last list published.
void soundboard_playing_publish(SharedState& state, const KeySegments& ids, const std::set<std::string>& before,
                                const std::set<std::string>& now);

}  // namespace morvik
