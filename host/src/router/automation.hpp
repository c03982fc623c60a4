#pragma once
// Automations: the deck's "automations" list, each a condition over the state
// tree and the steps to run when it turns from false to true, at most once
// per cooldown. The runner watches them every 50 ms.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "deck/deck.hpp"

namespace morvik {

struct IntegrationHub;
class ConditionCache;

struct Automation {
    std::string id;
    std::string when;  // trimmed
    std::vector<deck::Action> steps;
    uint64_t cooldown_ms = 1000;  // at least 100
};

inline constexpr size_t kAutomationsMax = 64;
inline constexpr uint64_t kAutomationCooldownDefault = 1000;
inline constexpr uint64_t kAutomationCooldownMin = 100;
inline constexpr auto kAutomationTick = std::chrono::milliseconds(50);

struct AutomationsRead {
    std::vector<Automation> list;                // those that may run, in array order
    std::map<std::string, std::string> problems;  // id -> its first problem, worded for the Bench
};

// Reads and checks the deck's automations (saved flows inlined first); a
// broken one is logged, left out and reported. Conditions compile through
// `conditions`, so the runner's passes reuse them.
AutomationsRead automations_read(const Deck& deck, ConditionCache& conditions);

// The check of one step of an automation (`verb` as `verb_family` gave it).
std::optional<std::string> automation_step_check(std::string_view verb, const deck::Action& step);

// The runner's own memory, one tick at a time (the task calls `tick` every
// 50 ms; tests call it with a clock of their own).
struct AutomationRunner {
    std::optional<uint64_t> seen_generation;
    std::vector<Automation> list;
    std::map<std::string, bool, std::less<>> edges;  // id -> truth at the last tick
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_run;

    // One tick: reloads on a new deck (and runs nothing then), else the
    // automations whose condition just rose and whose cooldown has passed.
    std::vector<const Automation*> tick(IntegrationHub& hub, std::chrono::steady_clock::time_point now);
};

// The task, started once: ticks every 50 ms and starts each rising
// automation's steps on a step runner task of its own.
boost::asio::awaitable<void> automation_runner(std::shared_ptr<IntegrationHub> hub);

}  // namespace morvik
