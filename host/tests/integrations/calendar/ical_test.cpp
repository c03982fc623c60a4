// The iCalendar reader: lines, properties, times and zones, durations,
// recurrence with exclusions and overrides, meeting links, and the window.
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integrations/calendar/ical.hpp"
#include "support/log_capture.hpp"
#include "support/peers/calendar_feed.hpp"

namespace morvik {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

CalTime utc(int y, unsigned m, unsigned d, int h, int min, int s = 0) {
    return CalTime(sys_days(year{y} / month{m} / day{d})) + hours(h) + minutes(min) + seconds(s);
}

std::string ical_calendar(const std::string& events) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + events + "END:VCALENDAR\r\n";
}

std::string event(const std::string& body) { return "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n"; }

IcalProperty prop(const std::string& line) { return *ical_property(line); }

struct ZoneGuard {
    explicit ZoneGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) before = old;
        setenv("TZ", tz, 1);
    }
    ~ZoneGuard() {
        if (before.empty()) unsetenv("TZ");
        else setenv("TZ", before.c_str(), 1);
    }
    std::string before;
};

TEST(IcalDuration, ReadsTheDurationsCalendarsWrite) {
    struct Case {
        const char* value;
        int64_t seconds;
    };
    const Case cases[] = {
        {"PT1H30M", 5400},     {"P1W", 604800},    {"-PT15M", -900},     {"+PT10S", 10},
        {"++PT10S", 10},       {"P1DT2H", 93600},  {"PT1H2M3S", 3723},   {" PT5M ", 300},
        {"P2D", 172800},       {"PT1HT30M", 5400}, {"P30M", 0},          {"PT", 0},
        {"P", 0},              {"PTH", 0},         {"PT1X", 0},          {"1H", 0},
        {"pt1h", 0},           {"PT5", 0},         {"P99999999999999999999W", 0},
        {"P15250284452472W", 0},  // seconds beyond 64 bits
        {"PT1H5", 3600},       // digits left without a designator are ignored
    };
    for (const auto& c : cases) EXPECT_EQ(ical_duration(c.value), c.seconds) << c.value;
}

TEST(IcalUnescape, ReplacesInOrder) {
    EXPECT_EQ(ical_unescape("a\\, b\\; c\\nd\\Ne"), "a, b; c\nd\ne");
    EXPECT_EQ(ical_unescape("back\\\\slash"), "back\\slash");
    EXPECT_EQ(ical_unescape("keep \\x"), "keep \\x");
    // "\\n": the line feed rule runs first, so the escaped backslash still
    // gives a line feed after one backslash.
    EXPECT_EQ(ical_unescape("\\\\n"), "\\\n");
}

TEST(IcalProperty, SplitsNameParametersAndValue) {
    auto p = ical_property("dtstart ; tzid = \"W. Europe Standard Time\" ;X;VALUE=DATE-TIME:20250106T090000");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "DTSTART");
    ASSERT_EQ(p->params.size(), 2u);
    EXPECT_EQ(p->params[0].key, "TZID");
    EXPECT_EQ(p->params[0].value, "W. Europe Standard Time");
    EXPECT_EQ(p->value, "20250106T090000");
    auto quoted = ical_property("LOCATION;ALTREP=\"https://x.example/a:b\":Room: 2");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->value, "Room: 2");
    EXPECT_FALSE(ical_property("NO COLON HERE"));
}

TEST(IcalTime, ZonesAndForms) {
    ZoneGuard local("America/New_York");
    struct Case {
        const char* line;
        std::optional<CalTime> at;
    };
    const Case cases[] = {
        {"DTSTART;TZID=W. Europe Standard Time:20250106T090000", utc(2025, 1, 6, 8, 0)},
        {"DTSTART;TZID=\"W. Europe Standard Time\":20250106T090000", utc(2025, 1, 6, 8, 0)},
        {"DTSTART;TZID=/Europe/Paris:20250706T090000", utc(2025, 7, 6, 7, 0)},
        {"DTSTART;TZID=//Europe/Paris:20250706T090000", utc(2025, 7, 6, 7, 0)},
        {"DTSTART;TZID=Tokyo Standard Time:20250106T090000", utc(2025, 1, 6, 0, 0)},
        // Unknown zones and floating times are the PC's own (New York here).
        {"DTSTART;TZID=Mars/Olympus:20250106T090000", utc(2025, 1, 6, 14, 0)},
        {"DTSTART:20250706T090000", utc(2025, 7, 6, 13, 0)},
        {"DTSTART;TZID=Europe/Paris:20250106T090000Z", utc(2025, 1, 6, 9, 0)},
        {"DTSTART: 20250106T090000Z ", utc(2025, 1, 6, 9, 0)},
        // Clocks go back: the earlier of the two instants.
        {"DTSTART;TZID=Europe/Berlin:20251026T023000", utc(2025, 10, 26, 0, 30)},
        // Clocks go forward: the skipped half hour does not exist.
        {"DTSTART;TZID=Europe/Berlin:20250330T023000", std::nullopt},
        {"DTSTART;VALUE=DATE:20250106", std::nullopt},
        {"DTSTART;VALUE=date:20250106T090000", std::nullopt},
        {"DTSTART:20250106", std::nullopt},
        {"DTSTART:2025-01-06T09:00:00Z", std::nullopt},
        {"DTSTART:20250230T090000Z", std::nullopt},
        {"DTSTART:20250106T250000Z", std::nullopt},
        {"DTSTART:20250106T0900Z", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = ical_time(prop(c.line));
        if (c.at) {
            ASSERT_TRUE(t) << c.line;
            EXPECT_EQ(t->instant, *c.at) << c.line;
        } else {
            EXPECT_FALSE(t) << c.line;
        }
    }
}

TEST(IcalLinks, OnlyMeetingServicesHostsAndPaths) {
    struct Case {
        const char* text;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {"Join: <https://us02web.zoom.us/j/87654321?pwd=xyz>.", "https://us02web.zoom.us/j/87654321?pwd=xyz"},
        {"https://zoom.us/my/alice,", "https://zoom.us/my/alice"},
        {"https://meet.google.com/abc-defg-hij.", "https://meet.google.com/abc-defg-hij"},
        {"(https://teams.microsoft.com/l/meetup-join/19%3a1) x", "https://teams.microsoft.com/l/meetup-join/19%3a1"},
        {"https://teams.live.com/meet/9876", "https://teams.live.com/meet/9876"},
        {"https://acme.webex.com/meet/bob", "https://acme.webex.com/meet/bob"},
        {"https://global.gotomeeting.com/join/123456789", "https://global.gotomeeting.com/join/123456789"},
        {"https://whereby.com/room", "https://whereby.com/room"},
        {"https://meet.jit.si/Standup", "https://meet.jit.si/Standup"},
        {"https://discord.gg/abcd", "https://discord.gg/abcd"},
        {"'https://around.co/r/team'", "https://around.co/r/team"},
        // A first address that is no meeting does not hide a later one.
        {"https://example.com/x then https://zoom.us/j/1", "https://zoom.us/j/1"},
        // Addresses that only mention a service are not meeting links.
        {"https://evil.example/?x=zoom.us/j/1", std::nullopt},
        {"https://evil.example/zoom.us/j/1", std::nullopt},
        {"https://zoom.us.evil.example/j/1", std::nullopt},
        {"https://notzoom.us/j/1", std::nullopt},
        {"https://zoom.us@evil.example/j/1", std::nullopt},
        {"https://zoom.us/u/1", std::nullopt},
        {"https://meet.google.com/", std::nullopt},
        {"http://zoom.us/j/1", std::nullopt},
        {"HTTPS://zoom.us/j/1", std::nullopt},
        {"no address", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(meeting_link_in(c.text), c.link) << c.text;
}

TEST(IcalUrlHost, NamesTheServerOnly) {
    EXPECT_EQ(url_host("https://127.0.0.1:8443/a/b"), "127.0.0.1:8443");
    EXPECT_EQ(url_host("no scheme here"), "");
    EXPECT_EQ(url_host("https://calendar.google.com"), "calendar.google.com");
    EXPECT_EQ(url_host("https://user:secret@cal.example/private"), "cal.example");
    EXPECT_EQ(url_host("https://cal.example?token=secret"), "cal.example");
}

CalTime kFrom = utc(2025, 3, 10, 0, 0);
CalTime kTo = utc(2025, 3, 20, 0, 0);

TEST(IcalParse, LinesPropertiesAndSkips) {
    std::string text = ical_calendar(event("DTSTART:20250311T090000Z\r\nDTEND:20250311T100000Z\r\n"
                                      "SUMMARY:Budget\\, plans\r\n  and\r\n\t more\r\n"
                                      "LOCATION:Room 4\r\n"
                                      "DESCRIPTION:Join <https://acme.zoom.us/j/123>.\r\n") +
                               event("DTSTART;VALUE=date:20250312\r\nSUMMARY:All day\r\n") +
                               event("DTSTART:20250312\r\nSUMMARY:Bare date\r\n") +
                               event("DTSTART:20250312T090000Z\r\nSTATUS: cancelled\r\nSUMMARY:Gone\r\n") +
                               event("SUMMARY:No start\r\n") +
                               event("DTSTART:20250313T090000Z\r\nSUMMARY: \r\n"
                                     "BEGIN:VALARM\r\nSUMMARY:Alarm\r\nDTSTART:20250313T080000Z\r\nEND:VALARM\r\n") +
                               event("DTSTART:20250314T090000Z\r\nSUMMARY:\x07 \x1b\r\n"));
    auto got = ical_parse(text, kFrom, kTo);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].title, "Budget, plans and more");
    EXPECT_EQ(got[0].link, "https://acme.zoom.us/j/123");
    EXPECT_EQ(got[0].end - got[0].start, 1h);
    EXPECT_EQ(got[1].title, "Meeting");
    EXPECT_EQ(got[1].start, utc(2025, 3, 13, 9, 0));
    EXPECT_EQ(got[1].end, got[1].start);
    EXPECT_EQ(got[2].title, "Meeting");  // a summary that shows nothing
}

TEST(IcalParse, DurationOnlyWithoutReadableEnd) {
    std::string text = ical_calendar(event("DTSTART:20250311T090000Z\r\nDTEND:20250311T091000Z\r\nDURATION:PT1H\r\n"
                                      "SUMMARY:A\r\n") +
                               event("DTSTART:20250312T090000Z\r\nDTEND:garbage\r\nDURATION:PT1H\r\nSUMMARY:B\r\n"));
    auto got = ical_parse(text, kFrom, kTo);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].end - got[0].start, 10min);
    EXPECT_EQ(got[1].end - got[1].start, 1h);
}

TEST(IcalParse, WindowEdges) {
    CalTime now = utc(2025, 3, 15, 12, 0);
    auto at = [](CalTime t) { return test::ics_utc(t); };
    auto ev = [&](const char* title, CalTime start, CalTime end) {
        return event("DTSTART:" + at(start) + "\r\nDTEND:" + at(end) + "\r\nSUMMARY:" + title + "\r\n");
    };
    std::string text = ical_calendar(ev("ended 13 h ago", now - 14h, now - 13h) + ev("under way", now - 13h, now + 1h) +
                                ev("in 8 days and 1 s", now + 8 * 24h + 1s, now + 8 * 24h + 1h) +
                                ev("in 8 days less 1 s", now + 8 * 24h - 1s, now + 8 * 24h + 1h));
    auto got = ical_parse(text, now - kCalendarBack, now + kCalendarAhead);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].title, "under way");
    EXPECT_EQ(got[1].title, "in 8 days less 1 s");
}

// Without libical a repeating meeting is left out, the first time is logged
// once, and from then on the calendar's status says why.
TEST(IcalParse, WithoutLibicalRepeatsAreLeftOutAndToldOnce) {
    ZoneGuard local("UTC");
    LogCapture log;
    const std::string text =
        ical_calendar(event("UID:d\r\nDTSTART:20250303T090000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\nSUMMARY:Daily\r\n") +
                 event("UID:o\r\nDTSTART:20250304T120000Z\r\nSUMMARY:Once\r\n"));
    const CalTime from = utc(2025, 3, 1, 0, 0), to = utc(2025, 3, 10, 0, 0);
    ASSERT_EQ(ical_parse(text, from, to).size(), 4u);
    EXPECT_FALSE(ical_repeats_left_out());

    ical_library_missing_for_tests(true);
    for (int i = 0; i < 2; ++i) {
        auto got = ical_parse(text, from, to);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].title, "Once");
    }
    EXPECT_TRUE(ical_repeats_left_out());
    EXPECT_EQ(log.matching("libical"),
              std::vector<std::string>{
                  "[calendar] libical can't be loaded, so repeating meetings are left out of every calendar"});

    ical_library_missing_for_tests(false);
    EXPECT_EQ(ical_parse(text, from, to).size(), 4u);
    EXPECT_FALSE(ical_repeats_left_out());
}

TEST(IcalParse, RecurrenceExclusionsAndOverrides) {
    ZoneGuard local("UTC");
    std::string text = ical_calendar(
        event("UID:w1\r\nDTSTART;TZID=Europe/Berlin:20250303T090000\r\nDTEND;TZID=Europe/Berlin:20250303T093000\r\n"
              "RRULE:FREQ=WEEKLY;COUNT=6\r\nEXDATE;TZID=Europe/Berlin:20250317T090000,bogus\r\n"
              "EXDATE;VALUE=DATE:20250324\r\nSUMMARY:Weekly\r\n") +
        event("UID:w1\r\nRECURRENCE-ID;TZID=Europe/Berlin:20250324T090000\r\n"
              "DTSTART;TZID=Europe/Berlin:20250325T150000\r\nDTEND;TZID=Europe/Berlin:20250325T153000\r\n"
              "RRULE:FREQ=DAILY\r\nSUMMARY:Weekly (moved)\r\n") +
        event("UID:w1\r\nRECURRENCE-ID;TZID=Europe/Berlin:20250331T090000\r\nSTATUS:CANCELLED\r\n"
              "DTSTART;TZID=Europe/Berlin:20250331T090000\r\nSUMMARY:Weekly\r\n") +
        event("UID:bad\r\nDTSTART:20250303T090000Z\r\nRRULE:FREQ=FORTNIGHTLY\r\nSUMMARY:Bad rule\r\n"));
    auto got = ical_parse(text, utc(2025, 3, 1, 0, 0), utc(2025, 4, 30, 0, 0));
    std::vector<std::pair<CalTime, std::string>> seen;
    for (const auto& e : got) seen.emplace_back(e.start, e.title);
    std::vector<std::pair<CalTime, std::string>> want = {
        {utc(2025, 3, 3, 8, 0), "Weekly"},
        {utc(2025, 3, 10, 8, 0), "Weekly"},
        // 17 March excluded; 24 March moved to the 25th, never expanded.
        {utc(2025, 3, 25, 14, 0), "Weekly (moved)"},
        // 31 March cancelled; 7 April keeps 09:00 in Berlin after the change to summer time.
        {utc(2025, 4, 7, 7, 0), "Weekly"},
    };
    EXPECT_EQ(seen, want);
}

TEST(IcalParse, RepeatedStartAndTitleKeptOnce) {
    std::string one = event("DTSTART:20250311T090000Z\r\nSUMMARY:Same\r\n");
    std::string other = event("DTSTART:20250311T090000Z\r\nSUMMARY:Other\r\n");
    auto got = ical_parse(ical_calendar(one + one + other), kFrom, kTo);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].title, "Same");
    EXPECT_EQ(got[1].title, "Other");
}

TEST(IcalParse, HugeRulesAreCut) {
    // Every second since 2000: the walk starts near the window and stops at 500.
    std::string text = ical_calendar(event("DTSTART:20000101T000000Z\r\nRRULE:FREQ=SECONDLY\r\nSUMMARY:Tick\r\n"));
    auto got = ical_parse(text, kFrom, kTo);
    ASSERT_FALSE(got.empty());
    ASSERT_LE(got.size(), kRecurrenceMax);
    EXPECT_EQ(got.front().start, kFrom + 1s);  // no duration: one at kFrom ends as the window starts
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].start - got[i - 1].start, 1s);
    // A rule that stays cheap is cut at 500 occurrences.
    std::string daily = ical_calendar(event("DTSTART:19000101T090000Z\r\nRRULE:FREQ=MINUTELY\r\nSUMMARY:Tock\r\n"));
    auto day = ical_parse(daily, CalTime(sys_days(2025y / March / 10)), kTo);
    EXPECT_EQ(day.size(), kRecurrenceMax);
    // With COUNT the rule is walked from its start: cut after its steps, with nothing in the window.
    std::string counted =
        ical_calendar(event("DTSTART:20000101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=900000000\r\nSUMMARY:Tick\r\n"));
    EXPECT_TRUE(ical_parse(counted, kFrom, kTo).empty());
    // A duration beyond what a time can hold leaves the event out, never fails.
    std::string huge = ical_calendar(event("DTSTART:20250311T090000Z\r\nDURATION:P15250284452470W\r\nSUMMARY:Long\r\n"));
    EXPECT_NO_THROW(ical_parse(huge, kFrom, kTo));
}

// The whole calendar is bounded as well as each rule: by time (thousands of
// rules that each use their own limit) and by the occurrences kept.
TEST(IcalRead, TheWholeCalendarIsBoundedAndSaysSo) {
    std::string hostile;
    for (int i = 0; i < 200; ++i)
        hostile += event(fmt::format("UID:h{}\r\nDTSTART:19700101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=2000000000\r\n"
                                     "SUMMARY:Tick\r\n", i));
    hostile += event("UID:late\r\nDTSTART:20250311T090000Z\r\nSUMMARY:Late\r\n");
    auto began = steady_clock::now();
    IcalRead cut = ical_read(ical_calendar(hostile), kFrom, kTo, 200ms);
    auto took = steady_clock::now() - began;
    EXPECT_TRUE(cut.cut);
    EXPECT_LT(took, 200ms + 2 * kRecurrenceTime + 300ms);  // one rule may finish its own step
    EXPECT_TRUE(cut.events.empty());                       // the event after the bound is left out

    std::string many;
    for (int i = 0; i < 5; ++i)
        many += event(fmt::format("UID:d{}\r\nDTSTART:20250301T0{}0000Z\r\nRRULE:FREQ=DAILY\r\nSUMMARY:D{}\r\n", i, i, i));
    IcalRead capped = ical_read(ical_calendar(many), kFrom, kTo, 2s, 10);
    EXPECT_TRUE(capped.cut);
    EXPECT_EQ(capped.events.size(), 10u);
    IcalRead whole = ical_read(ical_calendar(many), kFrom, kTo);
    EXPECT_FALSE(whole.cut);
    EXPECT_GT(whole.events.size(), 10u);
    EXPECT_EQ(whole.events, ical_parse(ical_calendar(many), kFrom, kTo));
}

}  // namespace
}  // namespace morvik
