// Calendars and web values where they cost: a 5 MB calendar of 3,000 events
// and 50 weekly series read over the window; a rule that repeats every second
// since 2000; and a web-values pass over 50 definitions of which none is due
// (the deck check is one cached lookup each, no network).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "hub/hub.hpp"
#include "integrations/calendar/ical.hpp"
#include "integrations/webvalues/client.hpp"
#include "support/deck_rig.hpp"
#include "support/peers/calendar_feed.hpp"
#include "support/run_async.hpp"

using namespace morvik;
using namespace std::chrono;

namespace {

// A fixed moment, not the real clock, so every run reads the same events against the same window.
const CalTime kNow{sys_days(year{2025} / March / 12) + hours(9)};

std::string big_calendar() {
    std::string events;
    const std::string filler(1500, 'x');
    for (int i = 0; i < 3000; ++i) {
        // Starts step 137 minutes from 200 days before kNow; i = 2999 lands about 85 days after
        // it, so the events lie on both sides of kNow.
        CalTime start = kNow - days(200) + minutes(137 * i);
        // CRLF plus a space folds the description, so the reader has to join two lines. Its
        // roughly 1,560 characters times 3,000 events make up most of the 5 MB.
        events += test::ics_event(fmt::format("Meeting {}", i), start, start + minutes(30),
                                  "DESCRIPTION:Agenda " + filler.substr(0, 60) + "\r\n " + filler +
                                      "\r\nLOCATION:https://acme.zoom.us/j/" + std::to_string(100000 + i) + "\r\n");
    }
    // The hour is one digit after "T0": i = 13 gives 030000. The excluded 09:00 is therefore an
    // occurrence only where i % 10 is 9.
    for (int i = 0; i < 50; ++i)
        events += "BEGIN:VEVENT\r\nUID:series-" + std::to_string(i) +
                  "\r\nDTSTART;TZID=Europe/Berlin:20230102T0" + std::to_string(i % 10) +
                  "0000\r\nDURATION:PT30M\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR\r\nEXDATE;TZID=Europe/Berlin:"
                  "20250303T090000\r\nSUMMARY:Series " + std::to_string(i) + "\r\nEND:VEVENT\r\n";
    return test::ics_calendar(events);
}

// The text is built before the timed loop, so only the parse is measured.
void BM_CalendarRead5MB(benchmark::State& st) {
    const std::string text = big_calendar();
    std::size_t found = 0;
    for (auto _ : st) {
        auto events = ical_parse(text, kNow - kCalendarBack, kNow + kCalendarAhead);
        found = events.size();
        benchmark::DoNotOptimize(events);
    }
    st.counters["bytes"] = double(text.size());
    st.counters["occurrences"] = double(found);
}
BENCHMARK(BM_CalendarRead5MB)->Unit(benchmark::kMillisecond);

// About 795 million seconds lie between the rule's start and kNow, so stepping through each one
// would dominate the time.
void BM_CalendarSecondlySince2000(benchmark::State& st) {
    const std::string text = test::ics_calendar(
        "BEGIN:VEVENT\r\nUID:tick\r\nDTSTART:20000101T000000Z\r\nRRULE:FREQ=SECONDLY\r\nSUMMARY:Tick\r\nEND:VEVENT\r\n");
    std::size_t found = 0;
    for (auto _ : st) {
        auto events = ical_parse(text, kNow - kCalendarBack, kNow + kCalendarAhead);
        // An empty result means the walk never reached the window; more than kRecurrenceMax means
        // the cap did not hold.
        if (events.empty() || events.size() > kRecurrenceMax) st.SkipWithError("the rule was not walked near the window");
        found = events.size();
        benchmark::DoNotOptimize(events);
    }
    // Cut at 500 occurrences or at the walk's time limit, whichever comes first.
    st.counters["occurrences"] = double(found);
}
BENCHMARK(BM_CalendarSecondlySince2000)->Unit(benchmark::kMillisecond);

void BM_WebValuesPassNoneDue(benchmark::State& st) {
    std::string defs = "[";
    std::string labels;
    for (int i = 0; i < 50; ++i) {
        defs += fmt::format(R"({}{{"id":"wv_v{}","url":"http://127.0.0.1:1/v{}","path":"a","every":86400}})",
                            i ? "," : "", i, i);
        // Doubled braces are literal: i = 7 gives "{web.wv_v7} ", so the deck's labels name each
        // definition.
        labels += fmt::format("{{web.wv_v{}}} ", i);
    }
    defs += "]";
    auto hub = hub_with_deck(deck_of(labels, "[]", R"("web_values":)" + defs + ","));
    auto memory = std::make_shared<WebValuesMemory>();
    // Keys are id, space, url. Stamped now with "every" at 86400 seconds, no definition falls due
    // during the run.
    for (int i = 0; i < 50; ++i)
        memory->fetched_at[fmt::format("wv_v{} http://127.0.0.1:1/v{}", i, i)] = steady_clock::now();
    boost::asio::io_context ioc;
    // All passes share one hub and memory, so later ones see the same stamps.
    for (auto _ : st) run_async(ioc, web_values_pass(hub, memory), 1);
}
BENCHMARK(BM_WebValuesPassNoneDue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
