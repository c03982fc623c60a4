#pragma once
// The answer to one gesture on a tile: which control, the surface's own stamp
// of the gesture echoed back, the gesture's name, whether the work succeeded
// (true), failed (false) or simply ran (null), and a text for the user.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvik {

// {"c","g","ok","t":"result","text","ts"} as compact JSON text. `ok` is
// written as given; `text` is written whole.
std::string result_frame(std::string_view control, const Json& ts, std::string_view gesture, Json ok,
                         std::string_view text);

// No failure text: "ok" null and an empty text; a failure text: "ok" false
// and that text.
std::string result_frame_opt(std::string_view control, const Json& ts, std::string_view gesture,
                             const std::optional<std::string>& failure);

}  // namespace morvik
