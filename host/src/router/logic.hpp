#pragma once
// The steps engine of button logic: it walks a list of steps, runs variable
// and logic steps in place against the state tree, and hands its runner every
// other step, every wait and the end, one at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "deck/deck.hpp"
#include "deck/logic_check.hpp"
#include "hub/hub.hpp"

namespace morvik {

struct StepList;

// One step with its branch lists read once ("then"/"else", "lists",
// "steps"), or the reading error; steps without lists have none.
struct StepNode {
    deck::Action action;
    std::optional<std::string> branch_error;
    std::vector<std::shared_ptr<const StepList>> branches;
};

// A list of steps, read once and never changed afterwards, so any number of
// runs (and their frames) share it as their own copy.
struct StepList {
    std::vector<StepNode> nodes;
};
using StepProgram = std::shared_ptr<const StepList>;

// Reads a list and every list nested in it.
StepProgram steps_program(std::vector<deck::Action> steps);

struct StepFrame {
    enum class Kind { List, Repeat, WhileHeld };
    Kind kind = Kind::List;
    uint64_t rounds_left = 0;  // Repeat: passes still to come after this one
    uint64_t every_ms = 0;     // Repeat: pause before each further pass; WhileHeld: between passes
    StepProgram steps;
    size_t next = 0;
};

// Logic steps one `steps_walk` call runs before it gives its thread back with
// a wait of 0 ms, and the most one run may take in all: nested repeats
// without pauses could otherwise hold a thread for days.
inline constexpr uint64_t kStepsPerWalk = 4096;
inline constexpr uint64_t kStepsPerRun = 1'000'000;

struct StepCursor {
    std::string owner;  // the button's tile id, or the automation's id
    std::vector<StepFrame> frames;
    uint64_t logic_steps = 0;  // logic steps run so far in this run
};

struct StepWait {
    uint64_t ms = 0;
    // The walk only gave its thread back after kStepsPerWalk logic steps: no
    // wait of the list, so a press goes on walking it itself.
    bool yield = false;
};
struct StepEnd {};
// The run ended at the host's stop before this step: it and the steps after
// it did not run (a step starts no more once the stop no longer waits for
// the work under way, and a saved value is changed no more after the last
// save).
struct StepCut {
    std::string action;  // the step's action id
    size_t place = 0;    // its place in its own list, from 1
};
// A logic step that could not do its work (a value the saved variables have
// no room for): the list stops there, and the run is answered with `text`.
struct StepFailed {
    std::string text;
};
using StepOutcome = std::variant<deck::Action, StepWait, StepEnd, StepCut, StepFailed>;

StepCursor steps_cursor_new(std::string owner, std::vector<deck::Action> steps);
// The same over a list read before (a button's list, read once per deck).
StepCursor steps_cursor_new(std::string owner, StepProgram steps);

// The next action, wait, end or cut; logic steps in between run in this call.
StepOutcome steps_walk(StepCursor& cursor, IntegrationHub& hub);

// The step a walk would take up next, as a cut there; none when nothing is
// left to run. Runs nothing.
std::optional<StepCut> steps_next_cut(const StepCursor& cursor);
// Logs what the stop cut of `owner`'s run (a tile or an automation).
void steps_cut_log(std::string_view owner, const StepCut& cut);
// What a surface is told of its press cut at the stop.
std::string steps_cut_text(const StepCut& cut);
// The stop no longer waits for the run of `cursor` while the action step
// the last walk handed out is still running (see `step_unless_stop_leaves`):
// logs it, naming the run's owner and the step, and gives what the surface
// is told (the step was started and may or may not have finished).
std::string steps_stop_left(const StepCursor& cursor);
// The action step the last walk of `cursor` handed out, by its action and
// its place in its own list (as a cut there).
StepCut steps_under_way(const StepCursor& cursor);
// The stop no longer waits for the confirmation of `owner`'s step `sent`,
// whose steps all ran: logs it, naming the owner and the step, and gives
// what the surface is told (the step was sent, its outcome not awaited).
std::string steps_stop_unconfirmed(std::string_view owner, const StepCut& sent);

// The state key a step writes, or none.
std::optional<std::string> step_written_key(std::string_view owner, const deck::Action& step);

// Every step, each followed by the flattened contents of its branch lists.
std::vector<deck::Action> steps_flatten(const std::vector<deck::Action>& steps);

// A condition over the locked tree; a text that does not compile, or fails
// on the machine, is false.
bool condition_eval(const CompiledCondition& cond, const StateTree& tree);
// The same for a text, compiled once through the cache (for callers that
// already hold the state lock, such as the automation runner).
bool condition_eval(std::string_view text, const StateTree& tree, ConditionCache& cache);
// Compiles (once per text) and evaluates under the state lock.
bool state_condition_eval(IntegrationHub& hub, std::string_view text);
// A text with its placeholders rendered from the state tree; a text without
// placeholders, or one that does not parse, comes back as written.
std::string render_label_text(IntegrationHub& hub, std::string_view text);

std::optional<std::string> state_text_of(IntegrationHub& hub, std::string_view key);
std::optional<double> state_has_number(IntegrationHub& hub, std::string_view key);
bool state_set_user_key(IntegrationHub& hub, std::string_view key, Json value);

}  // namespace morvik
