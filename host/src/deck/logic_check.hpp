#pragma once
// The check of a list of steps before a deck is used: logic and variable
// steps, waits, page moves and held keys are checked here; every other step
// goes to the per-step checker the caller supplies. The answer is the first
// rule broken, as a short lower-case phrase, or none.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deck/deck.hpp"

namespace morvik {

// A step's setting under `key`, or JSON null.
const Json& step_setting(const deck::Action& step, std::string_view key);

// The branch lists of a step ("then"/"else", "lists", "steps"), or the
// error text.
Result<std::vector<std::vector<deck::Action>>> branch_parse(const deck::Action& step);

// 1 to 32 of a-z, 0-9 and "_".
bool is_var_name(std::string_view name) noexcept;
// A JSON number written without fraction or exponent that fits 64 bits unsigned.
std::optional<uint64_t> json_integer(const Json& v);

// (verb id as `verb_family` returned it, the step) -> the first broken rule.
using StepChecker = std::function<std::optional<std::string>(std::string_view, const deck::Action&)>;
// The same for a caller that reads only the step's settings: steps inside
// branches are then checked where they stand, never copied out.
using StepSettingsChecker = std::function<std::optional<std::string>(std::string_view, const Json& settings)>;

inline constexpr int kStepsMaxDepth = 4;

// `trigger` is the name of the trigger whose list this is ("down", "hold",
// "tap", … or "event" for automations); `depth` 0 for a top list; `waited`
// false at the top call, set once a wait or a repeat has been passed, and
// seen by every later step in depth-first order.
std::optional<std::string> steps_check(const std::vector<deck::Action>& steps, std::string_view trigger, int depth,
                                       bool& waited, const StepChecker& check);
std::optional<std::string> steps_check_settings(const std::vector<deck::Action>& steps, std::string_view trigger,
                                                int depth, bool& waited, const StepSettingsChecker& check);

}  // namespace morvik
