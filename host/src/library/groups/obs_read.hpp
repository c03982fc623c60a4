#pragma once
// What the OBS Studio group needs of the state tree, copied under its lock so
// the buttons can be made after it: the connection flag and the named
// entries of each "obs." prefix, each prefix read once, in key order.
#include <optional>
#include <string>
#include <vector>

#include "library/state_names.hpp"

namespace morvik {

struct StateTree;

struct ObsInputRead {
    NamePair entry;
    bool muted = false;    // "obs.input." + id + ".muted" is present, whatever its value
    bool playing = false;  // the same for ".playing"
};

struct ObsFilterRead {
    NamePair entry;
    std::optional<std::string> source;  // "obs.filter." + id + ".source" when it holds text
};

struct ObsRead {
    bool connected = false;  // "obs.connected" is JSON true
    std::vector<NamePair> scenes;
    std::vector<ObsInputRead> inputs;
    std::vector<ObsFilterRead> filters;
    std::vector<NamePair> transitions;
    std::vector<NamePair> collections;
    std::vector<NamePair> profiles;
};

// The caller holds the tree's lock. Entries stay in key order; the group
// sorts them by name.
ObsRead obs_read(const StateTree& t);

}  // namespace morvik
