#pragma once
// The typed members of the frames a surface sends (its gestures and the
// Bench's requests) and the answer to a frame that gives one of them in
// another type. Readers further on take a member of the wrong type for an
// absent one ("prefix": [] would read the whole tree, "added": "yes" would
// remove an integration), so such a frame is refused first, with the
// member's name and the type it must have. A null member counts as absent:
// the Bench sends back the nulls of its replies.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvik {

enum class FieldKind {
    text,
    boolean,
    number,  // any JSON number
    whole,   // a non-negative integer
    port,    // a whole number up to 65535
    object,
    texts,   // a list of texts
};

struct TypedField {
    std::string_view frame_type;  // the frame's "t"
    std::string_view member;
    FieldKind kind;
};

// The first typed member of a frame of type `type` that is present, not
// null and not of its kind, as the text to answer ("prefix must be text");
// none when every member is fine (or the type has none).
std::optional<std::string> field_type_error(std::string_view type, const Json& frame);

// The text a frame gets when one of its members is not `kind`.
std::string field_type_text(std::string_view member, FieldKind kind);

// The answer to the first gesture of a surface that has not registered.
inline constexpr std::string_view kRegisterFirstText = "register first";

}  // namespace morvik
