#pragma once

#include <string_view>
#include <utility>

#include "core/json.hpp"

// Tests write the JSON they send and expect as text.
inline morvik::Json J(std::string_view text) { return morvik::Json::parse(text); }

// `v` with every integer in it written with a fraction (7 as 7.0), as peers
// written in JavaScript or Python may send whole numbers.
inline morvik::Json J_with_fractions(morvik::Json v) {
    if (v.is_number_integer()) return morvik::Json(v.get<double>());
    if (v.is_structured())
        for (morvik::Json& item : v) item = J_with_fractions(std::move(item));
    return v;
}
