#pragma once
// Named timers that buttons run: a stopwatch counting up, a countdown to
// zero and a Pomodoro alternating focus and break. The table lives in the
// hub for the whole run; the timer verbs change it, and one task publishes
// every timer's "timer.{name}." keys, ten times a second while one runs;
// otherwise it sleeps until a timer verb or a new deck.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "hub/timer_table.hpp"
#include "hub/verb_families.hpp"
#include "state/state.hpp"

namespace morvik {

struct Deck;

// One timer step found in a deck: its action id and settings (null when none).
struct TimerButton {
    std::string action;
    Json settings;
};

inline constexpr uint64_t kTimerMaxMs = 86400000;  // 24 hours

// 1 to 32 of a-z, 0-9 and "_".
bool timer_name_ok(std::string_view name) noexcept;
// The countdown length of "minutes" and "seconds", in milliseconds, whole
// seconds of at most 24 hours.
uint64_t timer_duration_read(const Json& settings);
// The first problem of a timer step's settings, or none.
std::optional<std::string> timer_verb_check(std::string_view verb, const Json& settings);
// Runs one timer verb; a bad name does nothing.
void timer_run_verb(TimerTable& table, std::string_view verb, const Json& settings);
// Brings every timer up to date, writes the keys that changed; true when one runs.
bool timers_publish(TimerTable& table, SharedState& state);
// Makes sure the table holds a fitting timer for a deck's timer button.
void timer_declare(TimerTable& table, std::string_view verb, const Json& settings);
// Every step of a deck (as JSON) that runs a stopwatch, countdown or Pomodoro.
std::vector<TimerButton> timer_buttons_collect(const Json& deck);
// The same read from the deck's records, without a JSON copy of the deck:
// none when its JSON form could not be made.
std::vector<TimerButton> timer_buttons_collect(const Deck& deck);
// The shown time: "M:SS" below an hour, else "H:MM:SS".
std::string timer_text(uint64_t seconds);

// What the timers task reads of the hub: the deck channel's generation and
// the timer steps of the newest deck (none without a deck). The source's
// owner notifies the table's `changed` signal after each new generation.
struct TimerDeckSource {
    std::function<uint64_t()> generation;
    std::function<std::vector<TimerButton>()> buttons;
};

inline constexpr std::chrono::milliseconds kTimerTickRunning{100};

// Learns the deck's timer buttons whenever the deck changes and publishes
// the timers; never returns.
boost::asio::awaitable<void> timers_task(std::shared_ptr<TimerTable> table, StateHandle state,
                                         TimerDeckSource deck);

// The timers' row of the verb-family table.
void timer_verb_family(VerbFamilyTable& table);

struct IntegrationHub;
// The task over the hub's table, deck channel and newest deck; started once
// at start-up.
boost::asio::awaitable<void> timers_task(std::shared_ptr<IntegrationHub> hub);

}  // namespace morvik
