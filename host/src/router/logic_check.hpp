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

// (verb id as `verb_family` returned it, the step) -> the first broken rule.
using StepChecker = std::function<std::optional<std::string>(std::string_view, const deck::Action&)>;

inline constexpr int kStepsMaxDepth = 4;

// `trigger` is the name of the trigger whose list this is ("down", "hold",
// "tap", … or "event" for automations); `depth` 0 for a top list; `waited`
// false at the top call, set once a wait or a repeat has been passed, and
// seen by every later step in depth-first order.
std::optional<std::string> steps_check(const std::vector<deck::Action>& steps, std::string_view trigger, int depth,
                                       bool& waited, const StepChecker& check);

}  // namespace morvik
