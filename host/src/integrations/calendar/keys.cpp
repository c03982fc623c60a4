/*
 * Picks the meetings worth showing from a list of occurrences and writes them as state keys. The
 * selection holds pointers into the caller's vector, so that vector must stay alive and unchanged
 * until publishing is done. Both steps should get the same `now`, or the texts and flags may
 * disagree with the meetings picked.
 */
#include "integrations/calendar/keys.hpp"

#include <fmt/format.h>

#include "integrations/calendar/settings.hpp"

namespace morvik {

using namespace std::chrono;

std::vector<const CalendarEvent*> calendar_upcoming(const std::vector<CalendarEvent>& events,
                                                    system_clock::time_point now) {
    std::vector<const CalendarEvent*> out;
    // Only the first meeting under way is taken, so overlapping ones don't use up slots. An
    // occurrence whose end is not after its start never matches here.
    for (const auto& e : events)
        if (e.start <= now && e.end > now) {
            out.push_back(&e);
            break;
        }
    // The strict `>` keeps the meeting already taken from being added twice.
    for (const auto& e : events) {
        if (out.size() >= kCalendarSlots) break;
        if (e.start > now) out.push_back(&e);
    }
    return out;
}

int64_t calendar_minutes_until(const CalendarEvent& event, system_clock::time_point now) {
    if (event.start <= now) return 0;
    // Adding 59 before the division rounds up: 60 s gives 119 / 60 = 1, 61 s gives 120 / 60 = 2.
    return (floor<seconds>(event.start - now).count() + 59) / 60;
}

void calendar_publish(StateTree& tree, const std::vector<const CalendarEvent*>& selection,
                      system_clock::time_point now) {
    // Slots past the selection are written too, with blanks, so a meeting that dropped out doesn't
    // linger.
    for (std::size_t n = 1; n <= kCalendarSlots; ++n) {
        const CalendarEvent* e = n <= selection.size() ? selection[n - 1] : nullptr;
        auto key = [n](std::string_view field) { return fmt::format("cal.{}.{}", n, field); };
        state_publish(tree, key("title"), e ? Json(e->title) : Json(""));
        state_publish(tree, key("time"), e ? Json(calendar_time_text(e->start, now)) : Json(""));
        state_publish(tree, key("in"), e ? Json(calendar_when_text(*e, now)) : Json(""));
        state_publish(tree, key("now"), e ? Json(now >= e->start) : Json(false));
        state_publish(tree, key("has_link"), Json(e && e->link.has_value()));
    }
    const CalendarEvent* next = selection.empty() ? nullptr : selection.front();
    if (!next) {
        state_publish(tree, "cal.next.title", "No meetings");
        state_publish(tree, "cal.next.time", "");
        state_publish(tree, "cal.next.in", "No meetings");
        // Null means no meeting, whereas 0 means one has started.
        state_publish(tree, "cal.next.minutes", nullptr);
        state_publish(tree, "cal.next.now", false);
        state_publish(tree, "cal.next.soon", false);
        state_publish(tree, "cal.next.has_link", false);
        return;
    }
    state_publish(tree, "cal.next.title", next->title);
    state_publish(tree, "cal.next.time", calendar_time_text(next->start, now));
    state_publish(tree, "cal.next.in", calendar_when_text(*next, now));
    state_publish(tree, "cal.next.minutes", uint64_t(calendar_minutes_until(*next, now)));
    state_publish(tree, "cal.next.now", now >= next->start);
    // Also true for a meeting under way, as its start is already past.
    state_publish(tree, "cal.next.soon", next->start <= now + kCalendarSoon);
    state_publish(tree, "cal.next.has_link", next->link.has_value());
}

}  // namespace morvik
