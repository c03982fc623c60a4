#pragma once
// A quick reader for the small frames a surface sends most (a press, a
// lift, a fader move): one object whose members are plain text, whole
// numbers, true, false or null. It gives the same value the general reader
// gives, or none for any text it does not take (nesting, escapes, bytes past
// ASCII, fractions, anything not JSON), which then goes to the general reader.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvik {

// Longer texts go to the general reader, which weighs what they would take.
inline constexpr std::size_t kFlatFrameMax = 4096;

std::optional<Json> flat_frame_parse(std::string_view text);

// A surface's text message as the session reads it: a small flat frame by
// the quick reader, anything else by the general reader; a big one (past
// kBigMessageBytes, read under the big-message permit) is given up to the
// reader that takes its buffer, and only when its parsed form stays within
// kJsonParsedMax. None when the text is not JSON or too large to hold. A big
// message's text is left empty unless the quick reader took it; any other is
// left as it was.
std::optional<Json> surface_frame_parse(std::string&& text, bool big);

}  // namespace morvik
