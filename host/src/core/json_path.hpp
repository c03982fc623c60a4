#pragma once
// A dotted path into a JSON answer ("data.0.temp") and the short display
// text of the value found, for web answers kept in text keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvik {

// An index or id written in decimal: digits with an optional leading "+",
// within 64 bits; none otherwise.
std::optional<uint64_t> json_decimal_index(std::string_view text);

// The value the path names, or none. Parts are split at ".", trimmed, and
// empty ones skipped (an empty path names the whole value); an object member
// by its exact key, an array element by a decimal index ("+" allowed).
const Json* json_path_get(const Json& value, std::string_view path);

// "On"/"Off" for a boolean, the digits of an integer, a fraction with at most
// two decimals ("2.5", "3", "1.24"), the first line of a text; control
// characters dropped, at most 64 characters, trimmed. None for null, an
// array or an object.
std::optional<std::string> json_value_text(const Json& value);

}  // namespace morvik
