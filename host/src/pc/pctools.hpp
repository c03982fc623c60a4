#pragma once
// Live values in the texts a step sends or writes ("Deaths: {game.deaths}"),
// the file step ("system.file": write, add a line, read the first line) and
// popups ("system.notify").
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/thread_group.hpp"
#include "deck/label.hpp"
#include "platform/desktop.hpp"

namespace morvik {

class SharedState;

// A literal piece, or a state key to fill in.
using TextPiece = LabelPiece;

Result<std::vector<TextPiece>> expand_keys(std::string_view text);

// How a live value is written into a step's text. A text that a person reads
// takes the value as a tile shows it; a text that another program parses
// takes it in that text's own form, so no value can add to or change what
// the text says around it:
// - Json: inside a string literal escaped as JSON, elsewhere as a JSON value
//   (a text quoted, a number as it is, none as null, an unset var. as 0);
// - Form: percent-encoded, as a form body's field is.
enum class FillForm : uint8_t { Plain, Json, Form };

// The text with each placeholder filled; the text is not cut, whatever the
// values hold (its template is bounded by its step).
Result<std::string> action_text_fill(std::string_view text, SharedState& state, FillForm form = FillForm::Plain);

struct FileStep {
    enum class Kind : uint8_t { Write, Append, Read } kind = Kind::Write;
    std::filesystem::path path;
    std::string text;  // not yet filled
    std::string save;
};
Result<FileStep> file_verb_args(const Json& settings);
// JSON files (.json, .jsonl, .ndjson) are read by other programs: their
// values are written as JSON; every other file takes them as they show.
FillForm file_fill_form(const FileStep& step);
// The line read (for a read), or nothing.
Result<std::optional<std::string>> file_step_run(const FileStep& step, const std::string& filled);

struct PopupArgs {
    std::string title;
    std::string text;
};
Result<PopupArgs> popup_verb_args(const Json& settings);

inline constexpr int kPopupShowMs = 8000;
// How many popups show at once; each holds a thread for its 8 seconds.
inline constexpr std::size_t kPopupsAtOnce = 16;
// Shows the popup on a thread of `popups` for 8 seconds and returns at once;
// an empty title becomes "Morvik Deck". Stopping the group takes every popup
// away at once.
Status popup_thread_spawn(ThreadGroup& popups, std::shared_ptr<Notifier> notifier, std::string title, std::string text);
// The popup as it shows: the title cut to 63 UTF-16 units, the text to 255.
std::pair<std::string, std::string> popup_texts(std::string_view title, std::string_view text);

}  // namespace morvik
