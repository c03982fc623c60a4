/*
 * Publishes hand-built local times into a fresh state tree and reads the resulting keys back, so
 * no result depends on the real clock. Two tests call the publisher directly to pin the text and
 * number forms. Another drives the reader, which decides whether a pass publishes at all; its
 * passes must stay in order, because each outcome depends on the time the reader saw before. The
 * sleep calculation is checked on plain millisecond values.
 */
#include <gtest/gtest.h>

#include "pc/clock.hpp"
#include "state/state.hpp"

using namespace morvik;

namespace {

// Copies the value out inside the callback, so no pointer into the tree is used after it. An
// absent key comes back as null, the same as a stored null.
Json key(SharedState& s, std::string_view k) {
    return s.with([&](StateTree& t) {
        const Json* v = state_get(t, k);
        return v ? *v : Json();
    });
}

// Arguments go time first, but the struct is filled year, month, day, weekday, hour, minute,
// second.
LocalTime at(int hour, int minute, int day = 7, int month = 3, int weekday = 2) {
    return LocalTime{2026, month, day, weekday, hour, minute, 41};
}

}  // namespace

TEST(ClockKeys, TwelveAndTwentyFourHourForms) {
    struct Case {
        int hour, minute;
        const char* time;
        const char* time24;
    };
    // Hour 0 must give 12 AM and hour 12 must give 12 PM. Minutes are padded in both forms, the
    // hour only in the 24-hour one.
    for (const Case& c : {Case{0, 5, "12:05 AM", "00:05"}, Case{12, 0, "12:00 PM", "12:00"},
                          Case{13, 7, "1:07 PM", "13:07"}, Case{9, 5, "9:05 AM", "09:05"},
                          Case{11, 59, "11:59 AM", "11:59"}, Case{23, 59, "11:59 PM", "23:59"}}) {
        auto s = state_handle_new();
        clock_publish(*s, at(c.hour, c.minute));
        EXPECT_EQ(key(*s, "clock.time"), c.time) << c.hour << ":" << c.minute;
        EXPECT_EQ(key(*s, "clock.time24"), c.time24);
        // Numbers, not texts.
        EXPECT_TRUE(state_value_equal(key(*s, "clock.hour"), Json(uint64_t(c.hour))));
        EXPECT_TRUE(state_value_equal(key(*s, "clock.minute"), Json(uint64_t(c.minute))));
    }
}

TEST(ClockKeys, DateAndWeekdayNames) {
    struct Case {
        int month, day, weekday;
        const char* date;
        const char* weekday_name;
    };
    // Out-of-range months clamp (0 to Jan, 13 to Dec), while weekdays wrap: 7 is Sunday again and
    // 8 is Monday.
    for (const Case& c : {Case{3, 7, 6, "Mar 7", "Saturday"}, Case{1, 31, 0, "Jan 31", "Sunday"},
                          Case{12, 25, 5, "Dec 25", "Friday"}, Case{0, 1, 7, "Jan 1", "Sunday"},
                          Case{13, 2, 8, "Dec 2", "Monday"}}) {
        auto s = state_handle_new();
        clock_publish(*s, at(10, 0, c.day, c.month, c.weekday));
        EXPECT_EQ(key(*s, "clock.date"), c.date);
        EXPECT_EQ(key(*s, "clock.weekday"), c.weekday_name);
    }
}

TEST(ClockThread, PublishesOnMentionAndOnMinuteHourOrDayChanges) {
    auto s = state_handle_new();
    ClockReader reader;
    LocalTime now = at(9, 5);
    int reads = 0;
    // Captures `now` by reference, so each edit below is what the next pass reads.
    auto clock = [&] {
        ++reads;
        return now;
    };
    // Not mentioned: the time is not even read.
    EXPECT_FALSE(reader.pass(false, clock, *s));
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(key(*s, "clock.time").is_null());
    // The deck starts to mention it: published at once.
    EXPECT_TRUE(reader.pass(true, clock, *s));
    EXPECT_EQ(key(*s, "clock.time"), "9:05 AM");
    // Seconds go by: nothing.
    now.second = 59;
    EXPECT_FALSE(reader.pass(true, clock, *s));
    // The minute moves.
    now.minute = 6;
    EXPECT_TRUE(reader.pass(true, clock, *s));
    EXPECT_EQ(key(*s, "clock.time24"), "09:06");
    // The day moves alone (the PC's clock was changed): published.
    now.day = 8;
    EXPECT_TRUE(reader.pass(true, clock, *s));
    EXPECT_EQ(key(*s, "clock.date"), "Mar 8");
    // Mention lost: the keys stay; mentioned again: published at once even
    // though nothing moved.
    EXPECT_FALSE(reader.pass(false, clock, *s));
    EXPECT_EQ(key(*s, "clock.time"), "9:06 AM");
    EXPECT_TRUE(reader.pass(true, clock, *s));
}

TEST(ClockThread, SleepsToFiveMsPastTheNextWholeSecond) {
    // The wait is 1000 minus the milliseconds into the second, plus 5: 400 gives 600 + 5 = 605.
    EXPECT_EQ(clock_sleep_ms(1'700'000'000'000), 1005);
    EXPECT_EQ(clock_sleep_ms(1'700'000'000'999), 6);
    EXPECT_EQ(clock_sleep_ms(1'700'000'000'400), 605);
    // A negative time gives the same wait as 0; a plain remainder of -5 would give 1010.
    EXPECT_EQ(clock_sleep_ms(-5), 1005);  // before 1970
}
