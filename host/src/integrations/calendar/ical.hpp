#pragma once
// The iCalendar reader: unfolded lines, events as lists of properties, times
// in their zones (IANA names, the Windows names calendar servers write, the
// PC's own zone for floating times), durations, recurrence with exclusions
// and overridden occurrences, and the meeting link of each event. It turns a
// calendar's text into the meeting occurrences of a window of time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace morvik {

using CalTime = std::chrono::sys_seconds;

// One meeting occurrence.
struct CalendarEvent {
    std::string title;                // never empty ("Meeting" without a usable SUMMARY)
    std::optional<std::string> link;  // the meeting address, when one was found
    CalTime start;
    CalTime end;  // start plus the event's duration; may equal or precede start

    bool operator==(const CalendarEvent&) const = default;
};

struct IcalParam {
    std::string key;    // trimmed, ASCII capitals
    std::string value;  // trimmed, double quotes at both ends removed
};

struct IcalProperty {
    std::string name;  // trimmed, ASCII capitals
    std::vector<IcalParam> params;
    std::string value;  // everything after the separating colon, unchanged

    // The value of the first parameter keyed `key`, or none.
    const std::string* param(std::string_view key) const;
};

// An event: its properties in file order.
using IcalEvent = std::vector<IcalProperty>;

// A date and time placed in its zone: the instant, the wall time it was
// written as, and the zone (nullptr for UTC).
struct IcalTime {
    CalTime instant;
    std::chrono::local_seconds wall;
    const date::time_zone* zone = nullptr;
};

// The read window around now: 12 hours back, 8 days ahead.
inline constexpr std::chrono::seconds kCalendarBack{43'200};
inline constexpr std::chrono::seconds kCalendarAhead{691'200};
// The most occurrences taken from one recurrence rule.
inline constexpr std::size_t kRecurrenceMax = 500;
// A rule is walked for at most this many steps and this long: a rule that
// yields occurrences every second from years back is cut, keeping what it
// found.
inline constexpr std::size_t kRecurrenceSteps = 100'000;
inline constexpr std::chrono::milliseconds kRecurrenceTime{40};

// A whole calendar is read for at most this long and keeps at most this many
// occurrences: thousands of rules that each repeat every second would
// otherwise keep a thread busy for minutes at every read.
inline constexpr std::chrono::milliseconds kCalendarReadTime{2000};
inline constexpr std::size_t kCalendarOccurrencesMax = 10'000;

// What `ical_read` found, and whether a bound stopped it before the end.
struct IcalRead {
    std::vector<CalendarEvent> events;
    bool cut = false;
};

// The events of a calendar's text (unfolded, nested components skipped).
std::vector<IcalEvent> ical_events(std::string_view text);
// One property line, or none when it has no colon outside double quotes.
std::optional<IcalProperty> ical_property(std::string_view line);

// Every meeting occurrence that ends after `from` and starts before `to`,
// sorted by start, repeated start-and-title pairs dropped. Never fails: what
// cannot be read is left out.
std::vector<CalendarEvent> ical_parse(std::string_view text, CalTime from, CalTime to);
// As `ical_parse`, reading for at most `time` and keeping at most `most`
// occurrences; past either bound the events found so far are kept and the
// read says it was cut.
IcalRead ical_read(std::string_view text, CalTime from, CalTime to,
                   std::chrono::steady_clock::duration time = kCalendarReadTime,
                   std::size_t most = kCalendarOccurrencesMax);

// The property's date and time in its zone, or none (a date alone, a value
// that is not YYYYMMDD"T"hhmmss with an optional "Z", a local time that does
// not exist in its zone).
std::optional<IcalTime> ical_time(const IcalProperty& property);

// "\n" and "\N" to a line feed, "\," "\;" and "\\" to the character, in that
// order; any other backslash stays.
std::string ical_unescape(std::string_view text);

// A DURATION value in seconds ("PT1H30M" is 5400, "-PT15M" -900); 0 for a
// value it cannot read.
int64_t ical_duration(std::string_view value);

// The IANA zone of a Windows zone name, or none.
std::optional<std::string_view> windows_zone(std::string_view name);

// The PC's zone: TZ when it names a zone, else the system's (/etc/localtime).
const date::time_zone* local_zone();

// The first meeting address in `text`, or none. An address counts only when
// it is https, its host is a meeting service's domain or a subdomain of it,
// and its path starts with that service's prefix.
std::optional<std::string> meeting_link_in(std::string_view text);
// Whether one address (already cut from its text) is a meeting address.
bool meeting_link_ok(std::string_view address);

// The text after the first "://" up to the next "/" or "://", or to the end;
// empty without "://". A port stays part of it.
std::string url_host(std::string_view address);

}  // namespace morvik
