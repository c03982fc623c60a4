#pragma once
// A quick reader for the small frames a surface sends most (a press, a
// lift, a fader move): one object whose members are plain text, whole
// numbers, true, false or null. It gives the same value the general reader
// gives, or none for any text it does not take (nesting, escapes, bytes past
// ASCII, fractions, anything not JSON), which then goes to the general reader.
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace morvik {

// Longer texts go to the general reader, which weighs what they would take.
inline constexpr std::size_t kFlatFrameMax = 4096;

std::optional<Json> flat_frame_parse(std::string_view text);

}  // namespace morvik
