// The zone database is the system's (/usr/share/zoneinfo), as the Debian
// library was built; these must match how it was compiled.
#define USE_OS_TZDB 1
#define HAS_STRING_VIEW 1
#define ONLY_C_LOCALE 1
#include "integrations/calendar/ical.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include <date/tz.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "integrations/common/outside_name.hpp"
#include "platform/ical_library.hpp"

namespace morvik {

namespace {

using namespace std::chrono;

// Changes ASCII letters only, so the bytes of UTF-8 characters pass through untouched and the
// length stays the same.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// An empty text counts as all digits, so callers that need digits must check the length
// themselves, as read_date does.
bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects nothing but digits, and few enough for an int; the callers pass at most four.
int digits_value(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// "YYYYMMDD" as a valid calendar date.
std::optional<date::year_month_day> read_date(std::string_view s) {
    if (s.size() != 8 || !all_digits(s)) return std::nullopt;
    date::year_month_day ymd{date::year{digits_value(s.substr(0, 4))}, date::month(unsigned(digits_value(s.substr(4, 2)))),
                             date::day(unsigned(digits_value(s.substr(6, 2))))};
    // Rejects dates that have the right shape but don't exist, such as 20230229.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

// "YYYYMMDDThhmmss" as a wall time.
std::optional<local_seconds> read_date_time(std::string_view s) {
    if (s.size() != 15 || s[8] != 'T') return std::nullopt;
    auto ymd = read_date(s.substr(0, 8));
    std::string_view t = s.substr(9);
    if (!ymd || !all_digits(t)) return std::nullopt;
    int h = digits_value(t.substr(0, 2)), m = digits_value(t.substr(2, 2)), sec = digits_value(t.substr(4, 2));
    // Second 60 is let through for leap seconds. As the parts are summed, 23:59:60 becomes
    // 00:00:00 of the next day.
    if (h > 23 || m > 59 || sec > 60) return std::nullopt;
    auto days = date::local_days(*ymd).time_since_epoch();
    return local_seconds(duration_cast<seconds>(days) + hours(h) + minutes(m) + seconds(sec));
}

// The same count under the date library's own local-time type; no offset is applied.
date::local_seconds to_date(local_seconds t) { return date::local_seconds(t.time_since_epoch()); }

// locate_zone throws for a name it doesn't know. The null pointer lets callers try another name,
// but place() and wall_of() read null as UTC, so check it before passing it on.
const date::time_zone* zone_named(std::string_view name) {
    if (name.empty()) return nullptr;
    try {
        return date::locate_zone(name);
    } catch (...) {
        return nullptr;
    }
}

// The instant of a wall time in a zone: the earlier one when the hour
// repeats; none when it was skipped (`skipped_ok`: then the offset before
// the gap, as a recurring time is read).
std::optional<CalTime> place(local_seconds wall, const date::time_zone* zone, bool skipped_ok = false) {
    if (!zone) return CalTime(wall.time_since_epoch());
    try {
        date::local_info info = zone->get_info(to_date(wall));
        if (info.result == date::local_info::nonexistent && !skipped_ok) return std::nullopt;
        // In both odd cases `first` is the offset before the change. In Berlin a repeated 02:30 in
        // autumn uses +02:00 and gives 00:30 UTC, the earlier instant. A skipped 02:30 in spring
        // uses +01:00 and gives 01:30 UTC, which the new clock shows as 03:30.
        return CalTime(wall.time_since_epoch() - info.first.offset);
    } catch (...) {
        return std::nullopt;
    }
}

local_seconds wall_of(CalTime instant, const date::time_zone* zone) {
    if (!zone) return local_seconds(instant.time_since_epoch());
    try {
        return local_seconds(zone->to_local(instant).time_since_epoch());
    } catch (...) {
        return local_seconds(instant.time_since_epoch());
    }
}

// The first match wins when a property is repeated. Names are compared as stored, in upper case,
// and the pointer is good only as long as the event is.
const IcalProperty* first_named(const IcalEvent& ev, std::string_view name) {
    for (const auto& p : ev)
        if (p.name == name) return &p;
    return nullptr;
}

// ---- recurrence ----

// libical's calls, once expand_rule has found them loaded.
const IcalCalls& ical() { return *ical_calls(); }

std::atomic<bool> g_library_missing_for_tests{false};
std::atomic<bool> g_repeats_left_out{false};

// libical is there; the first rule left out without it is logged.
bool ical_usable() {
    if (!g_library_missing_for_tests.load() && ical_calls()) return true;
    // The exchange returns the old value, so just one caller logs even when several threads get
    // here. The same flag is what ical_repeats_left_out() reports.
    if (!g_repeats_left_out.exchange(true))
        log_line("calendar", "libical can't be loaded, so repeating meetings are left out of every calendar");
    return false;
}

icaltimetype ical_wall(local_seconds wall) {
    auto days = floor<date::days>(to_date(wall));
    date::year_month_day ymd(days);
    date::hh_mm_ss<seconds> tod(to_date(wall) - days);
    icaltimetype t = ical().icaltime_null_time();
    t.year = int(ymd.year());
    t.month = int(unsigned(ymd.month()));
    t.day = int(unsigned(ymd.day()));
    t.hour = int(tod.hours().count());
    t.minute = int(tod.minutes().count());
    t.second = int(tod.seconds().count());
    t.is_date = 0;
    // No zone is given to libical, so it counts on the bare wall clock; place() turns each result
    // into an instant afterwards. That keeps a 09:00 meeting at 09:00 across clock changes.
    t.zone = nullptr;
    return t;
}

// Only the date is checked, which also refuses a null time with month 0; the time of day is simply
// added on.
std::optional<local_seconds> wall_of_ical(const icaltimetype& t) {
    date::year_month_day ymd{date::year{t.year}, date::month(unsigned(t.month)), date::day(unsigned(t.day))};
    if (!ymd.ok()) return std::nullopt;
    auto days = date::local_days(ymd).time_since_epoch();
    return local_seconds(duration_cast<seconds>(days) + hours(t.hour) + minutes(t.minute) + seconds(t.second));
}

struct RuleDeleter {
    void operator()(icalrecur_iterator* it) const { ical().icalrecur_iterator_free(it); }
};

// The rule's occurrences after `after` up to `to`, at most `kRecurrenceMax`
// and none found after `deadline`, or none when the expander refuses the rule.
std::optional<std::vector<CalTime>> expand_rule(std::string_view rule_text, const IcalTime& start, CalTime after,
                                                CalTime to, steady_clock::time_point deadline) {
    // Without the library no rule can be expanded: as for a rule it refuses.
    if (!ical_usable()) return std::nullopt;
    // An owned copy, because the C parser needs a terminated string and a view doesn't promise
    // one.
    std::string text(trim_ascii(rule_text));
    // The library's error value outlasts a call, so it is cleared first; otherwise an earlier
    // rule's failure would make this one look refused.
    ical().icalerror_clear_errno();
    icalrecurrencetype rule = ical().icalrecurrencetype_from_string(text.c_str());
    if (rule.freq == ICAL_NO_RECURRENCE || *ical().icalerrno_return() != ICAL_NO_ERROR) {
        ical().icalerror_clear_errno();
        // The rule's rscale text is released on each way out, so a new early return before the
        // iterator is made has to do it as well.
        free(rule.rscale);
        return std::nullopt;
    }
    // Occurrences are made on the wall clock of the event's zone; an UNTIL
    // written in UTC is brought to that clock first.
    if (!ical().icaltime_is_null_time(rule.until) && !rule.until.is_date && ical().icaltime_is_utc(rule.until)) {
        if (auto u = wall_of_ical(rule.until)) {
            // For a Berlin meeting, an UNTIL of 07:00 UTC in June becomes 09:00, so the 09:00
            // occurrence of that day still belongs to the series.
            icaltimetype local = ical_wall(wall_of(CalTime(u->time_since_epoch()), start.zone));
            rule.until = local;
        }
    }
    // An empty window is answered only once the rule has been read, so a bad rule is still refused
    // rather than taken for one without occurrences.
    if (after >= to) {
        free(rule.rscale);
        return std::vector<CalTime>{};
    }
    std::unique_ptr<icalrecur_iterator, RuleDeleter> it(ical().icalrecur_iterator_new(rule, ical_wall(start.wall)));
    free(rule.rscale);
    rule.rscale = nullptr;
    if (!it) {
        ical().icalerror_clear_errno();
        return std::nullopt;
    }
    // Jump close to the window; a rule with COUNT must be walked from its start.
    if (rule.count == 0) {
        // Clocks that go back just after `after` repeat wall times that lie
        // before its own: start early enough to meet those too.
        seconds margin{0};
        if (start.zone) {
            try {
                // `end` is the moment the current offset stops applying. A change within three
                // hours after `after` moves the start of the walk back by three hours, and the
                // test in the loop drops whatever that brings in too early.
                if (start.zone->get_info(after).end - after <= hours(3)) margin = hours(3);
            } catch (...) {
                margin = hours(3);
            }
        }
        // Occurrences are taken after `after`, so the walk starts a second later.
        local_seconds near = wall_of(after, start.zone) - margin + seconds(1);
        // The walk already begins at the event's own start, so a point at or before it needs no
        // jump.
        if (near > start.wall) ical().icalrecur_iterator_set_start(it.get(), ical_wall(near));
        ical().icalerror_clear_errno();
    }
    std::vector<CalTime> out;
    // The sooner of this rule's own allowance and the deadline of the whole read, so one costly
    // rule can't use up all the time by itself.
    const auto stop = std::min(steady_clock::now() + kRecurrenceTime, deadline);
    // The step limit counts every occurrence walked, also those before the window; the size limit
    // counts only those kept. A counted rule that began long ago can therefore run out of steps
    // before it reaches the window.
    for (std::size_t step = 0; step < kRecurrenceSteps && out.size() < kRecurrenceMax; ++step) {
        icaltimetype next = ical().icalrecur_iterator_next(it.get());
        if (ical().icaltime_is_null_time(next)) break;
        auto wall = wall_of_ical(next);
        // A date that doesn't exist is passed over and the walk goes on. Skipped wall times are
        // allowed, so a daily 02:30 meeting isn't lost on the day the clocks go forward.
        auto at = wall ? place(*wall, start.zone, true) : std::nullopt;
        // Stopping here relies on the expander giving its occurrences in time order.
        if (at && *at > to) break;
        // `after` itself is left out while `to` is let in; ical_read later drops a meeting that
        // starts exactly at `to`.
        if (at && *at > after) out.push_back(*at);
        // The expander's first step after a jump into a day of seconds can
        // alone take most of the time: the walk always takes a second step,
        // so a rule with no duration still keeps an occurrence.
        if (step > 0 && steady_clock::now() > stop) break;
    }
    ical().icalerror_clear_errno();
    return out;
}

// ---- meeting links ----

struct MeetingPattern {
    std::string_view domain;
    std::string_view path;
};

// Zoom (4), Google Meet, Microsoft Teams (2), Webex (4), GoTo Meeting (2),
// Whereby, Jitsi Meet, Amazon Chime, BlueJeans, Discord invites, Around.
constexpr std::array<MeetingPattern, 19> kMeetingPatterns{{
    {"zoom.us", "/j/"},
    {"zoom.us", "/my/"},
    {"zoom.us", "/w/"},
    {"zoomgov.com", "/j/"},
    {"meet.google.com", "/"},
    {"teams.microsoft.com", "/l/meetup-join/"},
    {"teams.live.com", "/meet/"},
    {"webex.com", "/meet/"},
    {"webex.com", "/join/"},
    {"webex.com", "/wbxmjs/joinservice/"},
    {"webex.com", "/webappng/sites/"},
    {"gotomeeting.com", "/join/"},
    {"meet.goto.com", "/"},
    {"whereby.com", "/"},
    {"meet.jit.si", "/"},
    {"chime.aws", "/"},
    {"bluejeans.com", "/"},
    {"discord.gg", "/"},
    {"around.co", "/r/"},
}};

// Ends a link inside running text or HTML: at blanks, quotes, angle brackets, a backslash, a bar
// or a closing bracket. A link written in parentheses thus loses the closing one, and `<a
// href="...">` gives just the address.
bool link_end(char c) {
    switch (c) {
    case '"': case '<': case '>': case '\\': case '\'': case '|': case ')': case ']': return true;
    default: return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    }
}

}  // namespace

// Keys are stored in upper case, so ask in upper case; the first of several equal keys is
// returned.
const std::string* IcalProperty::param(std::string_view key) const {
    for (const auto& p : params)
        if (p.key == key) return &p.value;
    return nullptr;
}

// Splits a line such as `DTSTART;TZID=Europe/Berlin:20240610T090000` into the name DTSTART, one
// parameter and the value. The value starts after the first colon outside double quotes, so a
// quoted parameter may hold a colon. A line without such a colon is no property.
std::optional<IcalProperty> ical_property(std::string_view line) {
    bool quoted = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        else if (line[i] == ':' && !quoted) {
            colon = i;
            break;
        }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    IcalProperty p;
    p.value = std::string(line.substr(colon + 1));
    std::string_view head = line.substr(0, colon);
    bool first = true;
    while (true) {
        std::size_t semi = head.find(';');
        std::string_view piece = head.substr(0, semi);
        if (first) {
            p.name = ascii_upper(trim_ascii(piece));
            first = false;
        } else if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
            // A piece without "=" is dropped and the rest of the line is still read.
            IcalParam param;
            param.key = ascii_upper(trim_ascii(piece.substr(0, eq)));
            std::string_view v = trim_ascii(piece.substr(eq + 1));
            while (!v.empty() && v.front() == '"') v.remove_prefix(1);
            while (!v.empty() && v.back() == '"') v.remove_suffix(1);
            param.value = std::string(v);
            p.params.push_back(std::move(param));
        }
        if (semi == std::string_view::npos) break;
        head.remove_prefix(semi + 1);
    }
    return p;
}

// Works in two steps, because a fold can fall anywhere, even inside a name: the lines are joined
// first and only then sorted into events. Only properties directly inside a VEVENT are kept.
std::vector<IcalEvent> ical_events(std::string_view text) {
    // Unfold: a line that begins with a space or a tab continues the one before.
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Just the one leading blank is removed: "SUMM" followed by " ARY:Call" gives
        // "SUMMARY:Call". A continuation with no line before it is kept as a line of its own.
        if (!lines.empty() && !line.empty() && (line.front() == ' ' || line.front() == '\t'))
            lines.back().append(line.substr(1));
        else
            lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    std::vector<IcalEvent> events;
    // Holds the event being gathered. It reaches the result only at END:VEVENT, so an event cut
    // off by the end of the text is dropped.
    std::optional<IcalEvent> open;
    int depth = 0;
    for (const std::string& line : lines) {
        std::string upper = ascii_upper(line);
        if (upper == "END:VEVENT") {
            if (open) events.push_back(std::move(*open));
            open.reset();
            depth = 0;
        } else if (upper == "BEGIN:VEVENT") {
            // A second BEGIN:VEVENT before the end throws away what was gathered so far.
            open.emplace();
            depth = 0;
        } else if (open) {
            // Blocks inside an event, such as an alarm, have properties of their own. Counting the
            // depth keeps an alarm's DESCRIPTION or DURATION from being read as the meeting's.
            if (upper.starts_with("BEGIN:")) ++depth;
            else if (upper.starts_with("END:")) --depth;
            else if (depth == 0) {
                if (auto p = ical_property(line)) open->push_back(std::move(*p));
            }
        }
    }
    return events;
}

std::string ical_unescape(std::string_view text) {
    // Copies into a new string and searches only the source, so inserted text isn't matched again
    // within the same replacement.
    auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
        std::string out;
        out.reserve(s.size());
        std::size_t pos = 0;
        while (true) {
            std::size_t at = s.find(from, pos);
            if (at == std::string::npos) break;
            out.append(s, pos, at - pos);
            out.append(to);
            pos = at + from.size();
        }
        out.append(s, pos, std::string::npos);
        return out;
    };
    std::string s(text);
    if (s.find('\\') == std::string::npos) return s;
    s = replace_all(std::move(s), "\\n", "\n");
    s = replace_all(std::move(s), "\\N", "\n");
    s = replace_all(std::move(s), "\\,", ",");
    s = replace_all(std::move(s), "\\;", ";");
    s = replace_all(std::move(s), "\\\\", "\\");
    return s;
}

// Gives seconds: "PT1H30M" is 1 * 3600 + 30 * 60 = 5400, and a leading "-" makes the sum negative.
// A text without "P", an unknown letter, a unit without digits or an overflow gives 0 for the
// whole value, not the part read so far.
int64_t ical_duration(std::string_view value) {
    std::string_view v = trim_space(value);
    bool negative = false;
    if (v.starts_with('-')) {
        negative = true;
        v.remove_prefix(1);
    } else {
        while (v.starts_with('+')) v.remove_prefix(1);
    }
    if (!v.starts_with('P')) return 0;
    v.remove_prefix(1);
    int64_t total = 0;
    int64_t number = 0;
    bool have_digits = false;
    bool time_part = false;
    for (char c : v) {
        if (c >= '0' && c <= '9') {
            if (__builtin_mul_overflow(number, int64_t(10), &number) ||
                __builtin_add_overflow(number, int64_t(c - '0'), &number))
                return 0;
            have_digits = true;
            continue;
        }
        if (c == 'T') {
            time_part = true;
            continue;
        }
        int64_t unit = 0;
        switch (c) {
        case 'W': unit = 604'800; break;
        case 'D': unit = 86'400; break;
        // Hours, minutes and seconds count only after "T", so "P1M" gives 0 rather than one
        // minute.
        case 'H': unit = time_part ? 3'600 : 0; break;
        case 'M': unit = time_part ? 60 : 0; break;
        case 'S': unit = time_part ? 1 : 0; break;
        default: return 0;
        }
        if (unit == 0 || !have_digits) return 0;
        int64_t part = 0;
        if (__builtin_mul_overflow(number, unit, &part) || __builtin_add_overflow(total, part, &total)) return 0;
        // Each unit needs digits of its own; without this reset "PT1HM" would count the 1 twice.
        number = 0;
        have_digits = false;
    }
    return negative ? -total : total;
}

std::optional<std::string_view> windows_zone(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 46> kTable{{
        {"UTC", "UTC"},
        {"GMT", "UTC"},
        {"Coordinated Universal Time", "UTC"},
        {"GMT Standard Time", "Europe/London"},
        {"Greenwich Standard Time", "Atlantic/Reykjavik"},
        {"W. Europe Standard Time", "Europe/Berlin"},
        {"Romance Standard Time", "Europe/Paris"},
        {"Central Europe Standard Time", "Europe/Budapest"},
        {"Central European Standard Time", "Europe/Warsaw"},
        {"E. Europe Standard Time", "Europe/Chisinau"},
        {"FLE Standard Time", "Europe/Kiev"},
        {"GTB Standard Time", "Europe/Bucharest"},
        {"Turkey Standard Time", "Europe/Istanbul"},
        {"Russian Standard Time", "Europe/Moscow"},
        {"Israel Standard Time", "Asia/Jerusalem"},
        {"Egypt Standard Time", "Africa/Cairo"},
        {"South Africa Standard Time", "Africa/Johannesburg"},
        {"Arabian Standard Time", "Asia/Dubai"},
        {"Pakistan Standard Time", "Asia/Karachi"},
        {"India Standard Time", "Asia/Kolkata"},
        {"SE Asia Standard Time", "Asia/Bangkok"},
        {"China Standard Time", "Asia/Shanghai"},
        {"Singapore Standard Time", "Asia/Singapore"},
        {"Taipei Standard Time", "Asia/Taipei"},
        {"Tokyo Standard Time", "Asia/Tokyo"},
        {"Korea Standard Time", "Asia/Seoul"},
        {"W. Australia Standard Time", "Australia/Perth"},
        {"Cen. Australia Standard Time", "Australia/Adelaide"},
        {"E. Australia Standard Time", "Australia/Brisbane"},
        {"AUS Eastern Standard Time", "Australia/Sydney"},
        {"New Zealand Standard Time", "Pacific/Auckland"},
        {"Hawaiian Standard Time", "Pacific/Honolulu"},
        {"Alaskan Standard Time", "America/Anchorage"},
        {"Pacific Standard Time", "America/Los_Angeles"},
        {"US Mountain Standard Time", "America/Phoenix"},
        {"Mountain Standard Time", "America/Denver"},
        {"Central Standard Time", "America/Chicago"},
        {"Canada Central Standard Time", "America/Regina"},
        {"Mexico Standard Time", "America/Mexico_City"},
        {"Central Standard Time (Mexico)", "America/Mexico_City"},
        {"Eastern Standard Time", "America/New_York"},
        {"SA Pacific Standard Time", "America/Bogota"},
        {"Atlantic Standard Time", "America/Halifax"},
        {"Newfoundland Standard Time", "America/St_Johns"},
        {"E. South America Standard Time", "America/Sao_Paulo"},
        {"Argentina Standard Time", "America/Argentina/Buenos_Aires"},
    }};
    // Names must match exactly, including case. The returned view points into the static table, so
    // it stays good for the whole run.
    for (const auto& [windows, iana] : kTable)
        if (windows == name) return iana;
    return std::nullopt;
}

// TZ comes first, and "Europe/Berlin", ":Europe/Berlin" and "/usr/share/zoneinfo/Europe/Berlin"
// all lead to the same zone. An unknown name falls back to the system's zone and then to UTC.
// Should even that fail, the null pointer is still read as UTC.
const date::time_zone* local_zone() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string_view name(tz);
        if (name.starts_with(':')) name.remove_prefix(1);
        constexpr std::string_view kZoneFolder = "/usr/share/zoneinfo/";
        if (name.starts_with(kZoneFolder)) name.remove_prefix(kZoneFolder.size());
        if (auto* z = zone_named(name)) return z;
    }
    try {
        return date::current_zone();
    } catch (...) {
        return zone_named("UTC");
    }
}

// Returns the instant together with the wall time and zone it came from, because repeats are
// counted on that wall clock. Whole-day dates and malformed times give none.
std::optional<IcalTime> ical_time(const IcalProperty& property) {
    std::string_view value = trim_space(property.value);
    if (const std::string* kind = property.param("VALUE"); kind && ascii_iequal(*kind, "DATE")) return std::nullopt;
    // Eight characters is the length of a bare date, which may come without VALUE=DATE.
    if (value.size() == 8) return std::nullopt;
    if (value.ends_with('Z')) {
        auto wall = read_date_time(value.substr(0, value.size() - 1));
        if (!wall) return std::nullopt;
        // A null zone means UTC, so a series that starts with a "Z" time repeats on the UTC clock.
        return IcalTime{CalTime(wall->time_since_epoch()), *wall, nullptr};
    }
    auto wall = read_date_time(value);
    if (!wall) return std::nullopt;
    const date::time_zone* zone = nullptr;
    if (const std::string* tzid = property.param("TZID")) {
        std::string_view name = trim_space(*tzid);
        while (name.starts_with('/')) name.remove_prefix(1);
        // The name is tried in the zone database first and then as a Windows name, so "W. Europe
        // Standard Time" ends up as Europe/Berlin. A zone unknown to both is read as this PC's
        // own, as is a time without TZID.
        zone = zone_named(name);
        if (!zone) {
            if (auto iana = windows_zone(name)) zone = zone_named(*iana);
        }
    }
    if (!zone) zone = local_zone();
    auto at = place(*wall, zone);
    // A time in an hour the clocks skip has no instant. For a DTSTART this makes ical_read leave
    // the event out.
    if (!at) return std::nullopt;
    return IcalTime{*at, *wall, zone};
}

// Accepts an https address when its host is a listed domain or lies under one, and its path begins
// with that row's prefix and goes on after it. The host is compared in lower case, the path as
// written.
bool meeting_link_ok(std::string_view address) {
    constexpr std::string_view kScheme = "https://";
    if (!address.starts_with(kScheme)) return false;
    std::string_view rest = address.substr(kScheme.size());
    std::size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    // Userinfo would let any host pose as a service ("https://zoom.us@evil.example/j/1").
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        // The port must be digits only; a colon with nothing after it also passes.
        if (!all_digits(host.substr(colon + 1))) return false;
        host = host.substr(0, colon);
    }
    // "zoom.us." names the same host as "zoom.us" in DNS, so the dot is dropped before comparing.
    if (host.ends_with('.')) host.remove_suffix(1);
    std::string lower(host);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    std::string_view path;
    if (auth_end != std::string_view::npos && rest[auth_end] == '/') {
        path = rest.substr(auth_end);
        // Cut at the query or fragment, so text after "?" or "#" can't count as the part that
        // follows the prefix.
        path = path.substr(0, path.find_first_of("?#"));
    }
    for (const auto& p : kMeetingPatterns) {
        // The character before the domain has to be a dot: "us02web.zoom.us" passes and
        // "notzoom.us" doesn't.
        bool host_ok = lower == p.domain ||
                       (lower.size() > p.domain.size() && std::string_view(lower).ends_with(p.domain) &&
                        lower[lower.size() - p.domain.size() - 1] == '.');
        if (host_ok && path.starts_with(p.path) && path.size() > p.path.size()) return true;
    }
    return false;
}

std::optional<std::string> meeting_link_in(std::string_view text) {
    constexpr std::string_view kScheme = "https://";
    std::size_t from = 0;
    while (true) {
        std::size_t at = text.find(kScheme, from);
        if (at == std::string_view::npos) return std::nullopt;
        std::size_t end = at;
        while (end < text.size() && !link_end(text[end])) ++end;
        std::string_view address = text.substr(at, end - at);
        while (!address.empty() && (address.back() == ',' || address.back() == '.' || address.back() == ';'))
            address.remove_suffix(1);
        if (meeting_link_ok(address)) return std::string(address);
        from = at + 8;
    }
}

std::string url_host(std::string_view address) {
    std::size_t sep = address.find("://");
    if (sep == std::string_view::npos) return {};
    std::string_view rest = address.substr(sep + 3);
    // A search that finds nothing gives the largest size, so the minimum picks the mark that comes
    // first, or the whole rest when there is none.
    std::size_t end = std::min(rest.find('/'), rest.find("://"));
    // A query or fragment right after the host is never part of the name.
    end = std::min(end, rest.find_first_of("?#"));
    std::string_view host = rest.substr(0, end);
    // "user:password@" never reaches a text.
    if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    return std::string(host);
}

bool ical_repeats_left_out() { return g_repeats_left_out.load(); }

void ical_library_missing_for_tests(bool missing) {
    g_library_missing_for_tests.store(missing);
    // Clearing this as well lets a later failure be logged and reported afresh.
    if (!missing) g_repeats_left_out.store(false);
}

// Uses the default limits and drops the `cut` mark, so a caller that must know whether the list is
// complete needs ical_read.
std::vector<CalendarEvent> ical_parse(std::string_view text, CalTime from, CalTime to) {
    return ical_read(text, from, to).events;
}

// Goes through the events twice, because a changed occurrence may stand before or after its
// series: the first round notes which occurrences are replaced, the second builds the meetings.
// Reaching the time or count limit doesn't fail the read; it returns what was found and sets
// `cut`.
IcalRead ical_read(std::string_view text, CalTime from, CalTime to, steady_clock::duration time, std::size_t most) {
    const auto deadline = steady_clock::now() + time;
    bool cut = false;
    std::vector<IcalEvent> events = ical_events(text);

    // Overridden occurrences: (UID, RECURRENCE-ID in UTC seconds).
    std::set<std::pair<std::string, int64_t>> overridden;
    for (const auto& ev : events) {
        const IcalProperty* uid = first_named(ev, "UID");
        const IcalProperty* rid = first_named(ev, "RECURRENCE-ID");
        if (!uid || !rid) continue;
        // Compared as instants, so a RECURRENCE-ID written in UTC still matches an occurrence
        // worked out in the series' own zone.
        if (auto t = ical_time(*rid)) overridden.emplace(uid->value, t->instant.time_since_epoch().count());
    }

    std::vector<CalendarEvent> out;
    for (const auto& ev : events) {
        if (out.size() >= most || steady_clock::now() > deadline) {
            cut = true;
            break;
        }
        const IcalProperty* dtstart = first_named(ev, "DTSTART");
        if (!dtstart) continue;
        // A cancelled event shows nothing, but if it replaces an occurrence, the first round has
        // already noted it. Cancelling one date of a series therefore removes that date.
        if (const IcalProperty* status = first_named(ev, "STATUS");
            status && ascii_iequal(trim_space(status->value), "CANCELLED"))
            continue;
        // Whole-day events are left out; the next check catches those that give a bare date
        // without saying so.
        if (const std::string* kind = dtstart->param("VALUE"); kind && ascii_iequal(*kind, "DATE")) continue;
        if (read_date(trim_space(dtstart->value))) continue;
        auto start = ical_time(*dtstart);
        if (!start) continue;

        int64_t duration = 0;
        const IcalProperty* dtend = first_named(ev, "DTEND");
        std::optional<IcalTime> end_time = dtend ? ical_time(*dtend) : std::nullopt;
        // A readable DTEND wins over DURATION, and with neither the length stays 0. It is kept in
        // elapsed seconds and added to the start of each occurrence.
        if (end_time) {
            duration = (end_time->instant - start->instant).count();
        } else if (const IcalProperty* dur = first_named(ev, "DURATION")) {
            duration = ical_duration(dur->value);
        }

        std::string title;
        if (const IcalProperty* summary = first_named(ev, "SUMMARY"))
            title = std::string(trim_space(ical_unescape(summary->value)));
        if (outside_name_blank(title)) title = "Meeting";

        std::optional<std::string> link;
        // Fields made for a link are asked before free text, so a link pasted into the description
        // is used only when none of the others holds a good one.
        for (std::string_view name :
             {"URL", "X-GOOGLE-CONFERENCE", "X-MICROSOFT-SKYPETEAMSMEETINGURL", "LOCATION", "DESCRIPTION"}) {
            const IcalProperty* p = first_named(ev, name);
            if (!p) continue;
            link = meeting_link_in(ical_unescape(p->value));
            if (link) break;
        }

        const IcalProperty* rid = first_named(ev, "RECURRENCE-ID");
        const IcalProperty* rrule = first_named(ev, "RRULE");
        std::vector<CalTime> occurrences;
        // An event with a RECURRENCE-ID is a single changed occurrence, so it counts once even if
        // it carries a rule.
        if (rrule && !rid) {
            int64_t after_count = 0;
            // Looks back by the meeting's length to find one that began before `from` and still
            // runs, plus a second because expand_rule leaves out `after` itself. For 10:00 and an
            // hour's length this gives 08:59:59.
            if (__builtin_sub_overflow(from.time_since_epoch().count(), duration, &after_count) ||
                __builtin_sub_overflow(after_count, int64_t(1), &after_count))
                after_count = duration > 0 ? INT64_MIN / 2 : INT64_MAX / 2;
            // After an overflow a positive length puts this far in the past, and a negative one
            // far in the future, which makes the window empty.
            CalTime after{seconds(after_count)};
            auto expanded = expand_rule(rrule->value, *start, after, to, deadline);
            // When the rule is refused the whole event goes, its first date included.
            if (!expanded) continue;
            std::set<int64_t> excluded;
            for (const auto& p : ev) {
                if (p.name != "EXDATE") continue;
                std::string_view list = p.value;
                while (true) {
                    std::size_t comma = list.find(',');
                    // Each date in the list gets the property's parameters, so the TZID written
                    // once applies to all of them.
                    IcalProperty piece{p.name, p.params, std::string(list.substr(0, comma))};
                    if (auto t = ical_time(piece)) excluded.insert(t->instant.time_since_epoch().count());
                    if (comma == std::string_view::npos) break;
                    list.remove_prefix(comma + 1);
                }
            }
            for (CalTime o : *expanded)
                if (!excluded.contains(o.time_since_epoch().count())) occurrences.push_back(o);
        } else {
            // Not yet checked against the window; the loop below does that for single and repeated
            // meetings alike.
            occurrences.push_back(start->instant);
        }

        const IcalProperty* uid = first_named(ev, "UID");
        std::string uid_text = uid ? uid->value : std::string();
        for (CalTime o : occurrences) {
            // Drops the series' own copy of a replaced occurrence. The replacement has a
            // RECURRENCE-ID and so isn't tested against the set.
            if (!rid && overridden.contains({uid_text, o.time_since_epoch().count()})) continue;
            int64_t end_count = 0;
            if (__builtin_add_overflow(o.time_since_epoch().count(), duration, &end_count)) continue;
            CalTime end{seconds(end_count)};
            if (out.size() >= most) {
                cut = true;
                break;
            }
            // Keeps whatever overlaps the window: a meeting already running at `from` stays, while
            // one that ends exactly at `from` or starts exactly at `to` goes.
            if (end > from && o < to) out.push_back(CalendarEvent{title, link, o, end});
        }
    }
    // A rule walked into the deadline was cut short, even as the last one.
    if (steady_clock::now() > deadline) cut = true;

    // The stable sort keeps file order among equal starts, so of two neighbours with the same
    // start and title the one read first remains, along with its link and end.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::vector<CalendarEvent> unique;
    unique.reserve(out.size());
    for (auto& e : out) {
        if (!unique.empty() && unique.back().start == e.start && unique.back().title == e.title) continue;
        unique.push_back(std::move(e));
    }
    return IcalRead{std::move(unique), cut};
}

}  // namespace morvik
