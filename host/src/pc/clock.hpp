#pragma once
// The clock keys: the PC's local time and date as six "clock." keys, written
// by the "clock" thread while the deck mentions them.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvik {

class SharedState;
struct IntegrationHub;

struct LocalTime {
    int year = 1970;
    int month = 1;    // 1 to 12
    int day = 1;      // of the month
    int weekday = 0;  // 0 is Sunday
    int hour = 0;     // 0 to 23
    int minute = 0;
    int second = 0;
};

// The PC's local time now.
LocalTime local_time_now();

// "9:05 AM", "12:30 PM".
std::string clock_time12(int hour, int minute);

// Writes "clock.time", "clock.time24", "clock.date", "clock.weekday",
// "clock.hour" and "clock.minute" under one hold of the lock.
void clock_publish(SharedState& state, const LocalTime& now);

// What the clock thread remembers between its passes.
struct ClockReader {
    std::optional<std::array<int, 3>> last;  // day, hour and minute published last
    bool mentioned_before = false;

    // One pass: reads the time through `now` only while the deck mentions
    // "clock." and publishes when it just started to, or when the day, hour
    // or minute moved. True when it published.
    bool pass(bool mentioned, const std::function<LocalTime()>& now, SharedState& state);
};

// How long the thread sleeps: to 5 ms past the next whole second of the
// system time, given in ms since 1970 (1005 ms before 1970).
int64_t clock_sleep_ms(int64_t system_ms);

// Starts the "clock" thread.
void clock_start(std::shared_ptr<IntegrationHub> hub);

}  // namespace morvik
