#pragma once
// Reading a big message whose text the caller gives up.
#include <optional>
#include <string>

#include "core/json.hpp"

namespace morvik {

// `json_try_parse(text)`, taking the text: a long string value is moved out
// of it rather than read through the JSON reader, which would hold it twice
// more while it reads (its own buffer and the raw token), and the longest
// such value keeps the text's own buffer. The text is left empty.
std::optional<Json> json_try_parse_taking(std::string&& text);

}  // namespace morvik
