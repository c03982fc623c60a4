#pragma once
// Label templates: text with live values in braces ("Scene: {obs.scene}").
// A template is checked against the key schema once and rendered from the
// state tree as often as the values change.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace morvik {

struct StateTree;
class SharedState;

// A literal piece of text, or a placeholder naming a state key.
struct LabelPiece {
    bool placeholder = false;
    std::string text;  // the literal, or the trimmed key

    bool operator==(const LabelPiece&) const = default;
};
using LabelPieces = std::vector<LabelPiece>;

inline constexpr size_t kLabelMaxPlaceholders = 8;
// The most characters a rendered label holds: what a tile can show, so
// whatever the values it reads hold, a label costs every surface that shows
// it no more than this.
inline constexpr size_t kLabelMaxChars = 200;

// The pieces of a template, none for plain text (no "{" at all: use the text
// as written), or the first fault: a "{" without a later "}", a key the schema
// does not know, a meter key, or a ninth placeholder.
Result<std::optional<LabelPieces>> label_parse(std::string_view text);

// Renders under the caller's hold of the state lock; the text is cut to its
// first kLabelMaxChars characters.
std::string label_render(const LabelPieces& pieces, const StateTree& tree);
// Renders from the shared handle, taking the lock for each lookup only.
std::string label_render_shared(const LabelPieces& pieces, SharedState& state);
// One value copied out under the lock, or none.
std::optional<Json> label_state_value(SharedState& state, std::string_view key);
// What a placeholder stands for, copied out: the key's own value, else for a
// K_db key the level of the fader position under K; none when neither is there.
std::optional<Json> label_placeholder_value(SharedState& state, std::string_view key);

// The text one live value shows as ("On", "-3 dB", "50%", "2.3", "--", …);
// `value` nullptr for none.
std::string label_value_text(std::string_view key, const Json* value);

// A value as a JSON value for another program to read (a web body, a JSON
// file): each whole number written as a tile's label writes it (50, -3,
// 1000000000000000), whether it was kept as 50 or as 50.0, so what is sent
// never depends on how the value arrived (a button, a restore, a peer); a
// fraction in full (0.25), not in the tenths a tile shows; a text quoted.
// Past the signed 64-bit range, where a label clamps, the number as it is.
std::string label_json_value(const Json& value);

}  // namespace morvik
