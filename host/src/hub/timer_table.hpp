#pragma once
// The buttons' timers as the hub keeps them for the whole run: name -> timer
// behind one lock. The timer verbs and the task that publishes them live with
// the router; the table is here so the hub can own it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async.hpp"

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
    // Notified after a timer verb and on a new deck: the publishing task
    // sleeps on it while no timer runs.
    std::shared_ptr<Signal> changed = std::make_shared<Signal>();
};

}  // namespace morvik
