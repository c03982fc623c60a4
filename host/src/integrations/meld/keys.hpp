#pragma once
// Meld Studio's arrangement as the host keeps it: the "session" property
// turned into four ordered, capped lists (scenes, layers, effects, audio
// tracks) held in the handle, and the "meld.scene.", "meld.layer.",
// "meld.effect." and "meld.track." state keys made from it. The keys of
// items that go are set to null and then leave the state.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "state/state.hpp"

namespace morvik {

struct MeldHandle;

struct MeldScene {
    std::string id;
    std::string name;
    std::string key;  // its segment of "meld." keys (empty: `key_segment` of the id)
    bool operator==(const MeldScene&) const = default;
};

struct MeldLayer {
    std::string id;
    std::string name;
    std::string parent;  // its scene's id
    std::string key;  // its segment of "meld." keys (empty: `key_segment` of the id)
    bool operator==(const MeldLayer&) const = default;
};

struct MeldEffect {
    std::string id;
    std::string name;
    std::string parent;  // its layer's id
    std::string key;  // its segment of "meld." keys (empty: `key_segment` of the id)
    bool operator==(const MeldEffect&) const = default;
};

struct MeldTrack {
    std::string id;
    std::string name;
    std::optional<std::string> parent;
    std::string key;  // its segment of "meld." keys (empty: `key_segment` of the id)
    bool operator==(const MeldTrack&) const = default;
};

struct MeldLists {
    std::vector<MeldScene> scenes;
    std::vector<MeldLayer> layers;
    std::vector<MeldEffect> effects;
    std::vector<MeldTrack> tracks;
    bool operator==(const MeldLists&) const = default;
};

// A model's items past this many members are not looked at.
inline constexpr std::size_t kMeldItemsWalked = 1600;
// Each list keeps at most this many elements.
inline constexpr std::size_t kMeldListMax = 400;

// The item's "name" trimmed and cut to 64 characters; `fallback` when that
// leaves nothing or there is no text.
std::string meld_item_name(const Json& item, std::string_view fallback);

// The four lists of a model value, sorted and capped, each item with its key
// segment among its list (no keys written).
MeldLists meld_model_read(const Json& model);

// Reads the model, publishes the keys of every listed item, retires the keys
// of items that went, and replaces the handle's lists.
void meld_model_apply(MeldHandle& handle, const Json& model);

// A copy of the handle's lists.
MeldLists meld_lists(MeldHandle& handle);

}  // namespace morvik
