#pragma once
// Named timers that buttons run: a stopwatch counting up, a countdown to
// zero and a Pomodoro alternating focus and break. The table lives in the
// hub for the whole run; the timer verbs change it, and one task publishes
// every timer's "timer.{name}." keys, ten times a second while one runs and
// twice a second otherwise.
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
#include "state/state.hpp"

namespace morvik {

enum class TimerKind : uint8_t { countdown = 0, stopwatch = 1, pomodoro = 2 };
enum class TimerPhase : uint8_t { focus = 0, rest = 1 };

using TimerInstant = std::chrono::steady_clock::time_point;

struct Timer {
    std::optional<TimerInstant> started;  // present while it runs
    uint64_t target_ms = 0;               // countdown length or current phase length; 0 for a stopwatch
    uint64_t elapsed_ms = 0;              // running time gathered before the current start
    uint64_t work_ms = 0;
    uint64_t rest_ms = 0;
    bool done = false;                    // a countdown that reached zero
    TimerPhase phase = TimerPhase::focus;
    TimerKind kind = TimerKind::countdown;
};

// The hub's timers: name -> timer, behind one lock, with the clock they read
// (tests bring a fake one).
struct TimerTable {
    std::mutex mu;
    std::map<std::string, Timer, std::less<>> timers;
    std::function<TimerInstant()> clock = [] { return std::chrono::steady_clock::now(); };
};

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
// The shown time: "M:SS" below an hour, else "H:MM:SS".
std::string timer_text(uint64_t seconds);

// What the timers task reads of the hub: the deck channel's generation and
// the newest deck as its JSON value (none without a deck).
struct TimerDeckSource {
    std::function<uint64_t()> generation;
    std::function<std::optional<Json>()> deck_value;
};

inline constexpr std::chrono::milliseconds kTimerTickRunning{100};
inline constexpr std::chrono::milliseconds kTimerTickIdle{500};

// Learns the deck's timer buttons whenever the deck changes and publishes
// the timers; never returns.
boost::asio::awaitable<void> timers_task(std::shared_ptr<TimerTable> table, StateHandle state,
                                         TimerDeckSource deck);

struct IntegrationHub;
// The task over the hub's table, deck channel and newest deck; started once
// at start-up.
boost::asio::awaitable<void> timers_task(std::shared_ptr<IntegrationHub> hub);

}  // namespace morvik
