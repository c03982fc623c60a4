#pragma once
// Saved flows: named step lists in the deck's "flows" member that buttons and
// automations run with "logic.run_flow" (settings {"flow": <id>}). Before a
// deck is compiled, served or its automations read, each run-flow step of a
// known flow is replaced by that flow's own steps.
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "deck/deck.hpp"

namespace morvik {

// Flow id to its steps; the first flow of an id wins.
using FlowTable = std::map<std::string, std::vector<deck::Action>, std::less<>>;

// How much inlining may add to one deck: steps, and bytes of step settings
// copied. A flow that runs itself several times grows as the fourth power of
// its length, and every tile may run it; past either budget a run-flow step
// stays in place (the step runner copes with it) and the cut is logged once
// for each flow.
inline constexpr size_t kFlowInlineSteps = 100000;
inline constexpr size_t kFlowInlineBytes = size_t{16} << 20;

struct FlowBudget {
    size_t steps_left = kFlowInlineSteps;
    size_t bytes_left = kFlowInlineBytes;
    // The flows whose cut has been logged.
    std::set<std::string, std::less<>> logged;
    // The settings bytes of one copy of each flow's steps, as measured.
    std::map<std::string, size_t, std::less<>> flow_bytes;
};

// Run-flow steps are replaced through depths 0 to 3; deeper ones stay.
inline constexpr int kFlowMaxDepth = 3;

// The table built from the deck's "flows" member (skipping entries whose id
// is not 1 to 64 of a-z, 0-9 and "_" or whose steps do not read).
FlowTable flow_table(const Deck& deck);

// The deck with every run-flow step of its tiles' triggers and of its
// "automations" steps inlined, within one budget for the whole deck. A deck that has no flows or never mentions
// "logic.run_flow" comes back as it was (moved, not copied).
Deck flows_normalise(Deck deck);
// The same for a shared deck: the same pointer when nothing changes.
std::shared_ptr<const Deck> flows_normalise(std::shared_ptr<const Deck> deck);

// `steps` with run-flow steps of known flows replaced by the flows' steps
// (also inside the "then", "else", "steps" and "lists" of a step's settings).
std::vector<deck::Action> flow_inline_steps(std::span<const deck::Action> steps, const FlowTable& table, int depth);
std::vector<deck::Action> flow_inline_steps(std::span<const deck::Action> steps, const FlowTable& table, int depth,
                                            FlowBudget& budget);

// The flow ids that the run-flow steps anywhere in `value` name, in order,
// repeats kept.
std::vector<std::string> flow_ids_of_steps(const Json& value);

}  // namespace morvik
