#pragma once

#include <string_view>

#include "core/json.hpp"

// Tests write the JSON they send and expect as text.
inline morvik::Json J(std::string_view text) { return morvik::Json::parse(text); }
