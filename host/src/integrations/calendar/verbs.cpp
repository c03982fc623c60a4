/*
 * Runs the "cal.join" action: it checks the settings, picks the nth coming meeting from the cached
 * events and opens its link, or explains why it cannot. calendar_verb_family registers the check
 * and the run; the run takes the hub's calendar handle, builds a browser opener and passes both to
 * calendar_join. The opener and the current time are parameters, so the joining logic depends on
 * neither the real browser nor the clock. calendar_hub_make must have filled the hub's handle, or
 * the action is answered as not runnable.
 */
#include "integrations/calendar/verbs.hpp"

#include <fmt/format.h>

#include "core/blocking.hpp"
#include "core/text.hpp"
#include "hub/hub.hpp"
#include "integrations/calendar/keys.hpp"
#include "pc/system.hpp"

namespace morvik {

using namespace std::chrono;

std::optional<std::string> calendar_verb_check(std::string_view id, const Json& settings) {
    if (id != "cal.join") return fmt::format("'{}' is not one of the calendar's actions here", id);
    const Json* n = json_member(settings, "n");
    if (!n || n->is_null()) return std::nullopt;
    // Only JSON integers count: 2 passes, while 2.0, "2", 0 and anything above kCalendarSlots
    // reach the error below.
    if (n->is_number_integer()) {
        auto v = json_as_int(*n);
        if (v && *v >= 1 && *v <= int64_t(kCalendarSlots)) return std::nullopt;
    }
    return fmt::format("a calendar shows meetings 1 to {}", kCalendarSlots);
}

// The dots come on top of the limit: a title of 61 characters becomes 60 and "...", while one of
// exactly 60 is left alone.
std::string calendar_title_short(std::string_view title) {
    if (char_count(title) <= kCalendarTitleShort) return std::string(title);
    return std::string(take_chars(title, kCalendarTitleShort)) + "...";
}

boost::asio::awaitable<Status> calendar_join(std::shared_ptr<CalendarHandle> handle, Json settings,
                                             WebPageOpener open, system_clock::time_point now) {
    if (auto broken = calendar_verb_check("cal.join", settings)) co_return fail(std::move(*broken));
    if (!calendar_has_feeds(*handle)) co_return fail("Add your calendar in Morvik Deck on your PC first.");
    std::vector<CalendarEvent> events = calendar_events(*handle);
    // An absent or null "n" means the first coming meeting.
    std::size_t n = 1;
    if (const Json* v = json_member(settings, "n"); v && v->is_number_integer()) {
        if (auto whole = json_as_uint(*v)) n = std::size_t(*whole);
    }
    auto selection = calendar_upcoming(events, now);
    // Testing for 0 first keeps `n - 1` below from wrapping round.
    if (n == 0 || n > selection.size())
        co_return fail(selection.empty() ? "No meeting is on your calendar for the next week."
                                         : "Nothing else is on your calendar this week.");
    const CalendarEvent& m = *selection[n - 1];
    std::string title = calendar_title_short(m.title);
    // The limit itself is allowed: a 10:00 meeting opens from 9:45:00, and at 9:44:59 the answer
    // says when it is. This comes before the link check, so an early press gets the time even if
    // there is no link.
    if (m.start > now + kCalendarJoinEarly) {
        std::string when = calendar_time_text(m.start, now);
        co_return fail(n == 1 ? fmt::format("Your next meeting, {}, is {}.", title, when)
                              : fmt::format("{} is {}.", title, when));
    }
    if (!m.link) co_return fail(fmt::format("{} has no meeting link.", title));
    auto open_op = open(*m.link);
    co_return co_await std::move(open_op);
}

namespace {

// The PC's browser, on the pool of blocking threads.
boost::asio::awaitable<Status> browser_open(std::shared_ptr<const PcRuntime> pc, std::string address) {
    if (!pc || !pc->pool || !pc->deps || !pc->deps->desktop.processes)
        co_return fail(fmt::format("could not open your browser: {}", "no browser on this PC"));
    auto processes = pc->deps->desktop.processes;
    // The job runs on a pool thread, so it captures its own copies and not references into this
    // coroutine.
    auto job = pc->pool->run([processes, address] { return open_web_page(address, *processes); });
    co_return co_await std::move(job);
}

boost::asio::awaitable<VerbResult> calendar_verb_run(std::shared_ptr<IntegrationHub> hub, std::string id,
                                                     Json settings) {
    if (auto broken = calendar_verb_check(id, settings)) co_return std::unexpected(error_from_text(*broken));
    if (!hub->calendar) co_return std::unexpected(error_from_text(not_runnable_text(id)));
    WebPageOpener open = calendar_browser_opener(*hub);
    auto join_op = calendar_join(hub->calendar, std::move(settings), std::move(open), system_clock::now());
    Status joined = co_await std::move(join_op);
    if (!joined) co_return std::unexpected(error_from_text(joined.error().message()));
    co_return VerbResult{};
}

}  // namespace

void calendar_hub_make(IntegrationHub& hub) { hub.calendar = calendar_new(); }

WebPageOpener calendar_browser_opener(IntegrationHub& hub) {
    // The opener keeps its own shared pointer, so it does not need the hub to stay alive, and a
    // `pc` set on the hub later is not seen by it.
    std::shared_ptr<const PcRuntime> pc = hub.pc;
    return [pc](std::string address) { return browser_open(pc, std::move(address)); };
}

void calendar_verb_family(VerbFamilyTable& table) {
    VerbFamilyRow row;
    row.check = calendar_verb_check;
    row.run = calendar_verb_run;
    table.add(RouterFamily::Calendar, std::move(row));
}

}  // namespace morvik
