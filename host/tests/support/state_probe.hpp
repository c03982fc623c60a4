#pragma once
// A state key's value as a test reads it, or the text "(absent)".
#include <string_view>

#include "core/json.hpp"
#include "state/state.hpp"

namespace morvik::test {

inline Json state_value(const StateHandle& state, std::string_view key) {
    return state->with([&](StateTree& t) {
        const Json* v = state_get(t, key);
        return v ? *v : Json("(absent)");
    });
}

}  // namespace morvik::test
