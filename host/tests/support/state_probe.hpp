#pragma once
// Reads one key of a state tree for a test, under its lock.
#include <string_view>

#include "state/state.hpp"

namespace morvik::test {

// The key's value, or the text "<absent>" when the tree has no such key.
inline Json state_value(const StateHandle& s, std::string_view key) {
    auto t = s->lock();
    const Json* v = state_get(*t, key);
    return v ? *v : Json("<absent>");
}

}  // namespace morvik::test
