/*
 * Publishes the local time as state keys from a thread that wakes just after each second. Each
 * round asks whether the deck mentions the keys, lets the reader decide whether anything moved,
 * and then sleeps until the next second or, when unneeded, waits for a new deck.
 */
#include "pc/clock.hpp"

#include <time.h>

#include <array>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "pc/readers.hpp"
#include "hub/hub.hpp"
#include "state/state.hpp"

namespace morvik {

namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

}  // namespace

LocalTime local_time_now() {
    time_t now = ::time(nullptr);
    struct tm tm {};
    ::localtime_r(&now, &tm);
    // The C library counts years from 1900 and months from 0.
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string clock_time12(int hour, int minute) {
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    int h12 = hour % 12 == 0 ? 12 : hour % 12;
    return fmt::format("{}:{:02} {}", h12, minute, hour < 12 ? "AM" : "PM");
}

void clock_publish(SharedState& state, const LocalTime& now) {
    // Out-of-range values are brought inside the name tables: month 0 gives "Jan", 13 gives "Dec",
    // and weekday -1 wraps to 6, "Saturday".
    size_t month = now.month < 1 ? 0 : std::min<size_t>(size_t(now.month) - 1, 11);
    int weekday = ((now.weekday % 7) + 7) % 7;
    state.with([&](StateTree& t) {
        state_publish(t, "clock.time", clock_time12(now.hour, now.minute));
        state_publish(t, "clock.time24", fmt::format("{:02}:{:02}", now.hour, now.minute));
        state_publish(t, "clock.date", fmt::format("{} {}", kMonths[month], now.day));
        state_publish(t, "clock.weekday", kWeekdays[size_t(weekday)]);
        state_publish(t, "clock.hour", Json(uint64_t(std::max(now.hour, 0))));
        state_publish(t, "clock.minute", Json(uint64_t(std::max(now.minute, 0))));
    });
}

bool ClockReader::pass(bool mentioned, const std::function<LocalTime()>& now, SharedState& state) {
    bool published = false;
    if (mentioned) {
        LocalTime t = now();
        std::array<int, 3> marks{t.day, t.hour, t.minute};
        // A fresh mention publishes even within the same minute, when the marks alone would show
        // no change.
        if (!mentioned_before || !last || *last != marks) {
            clock_publish(state, t);
            published = true;
        }
        last = marks;
    }
    mentioned_before = mentioned;
    return published;
}

int64_t clock_sleep_ms(int64_t system_ms) {
    if (system_ms < 0) return 1005;
    // At 12300 ms this gives 705, waking at 13005. At 12998 it gives 7, so the wake still lands
    // past the second and not just before it.
    return 1005 - system_ms % 1000;
}

void clock_start(std::shared_ptr<IntegrationHub> hub) {
    reader_thread_start(*hub, "clock", [hub](std::stop_token stop) {
        ClockReader reader;
        while (!stop.stop_requested()) {
            // Read before the mention test: a deck that arrives between the two is already past
            // this generation, so the wait below does not sleep through it.
            const uint64_t generation = hub->deck_channel->read().deck_generation;
            const bool mentioned = deck_mentions(*hub, "clock.");
            // Called even when unmentioned, so that the reader notes the gap and publishes at once
            // when the keys are wanted again.
            reader.pass(mentioned, local_time_now, *hub->state);
            if (!mentioned) {
                hub->deck_channel->wait_past(generation, kReaderUnneededLook, stop);
                continue;
            }
            auto since = std::chrono::system_clock::now().time_since_epoch();
            int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
            sleep_unless_stopped(stop, std::chrono::milliseconds(clock_sleep_ms(ms)));
        }
    });
}

}  // namespace morvik
