#pragma once
// The "cal." state keys: the next meeting and eight numbered slots, from the
// meeting under way (if any) and the ones that start later.
#include <chrono>
#include <vector>

#include "integrations/calendar/ical.hpp"
#include "state/state.hpp"

namespace morvik {

inline constexpr std::size_t kCalendarSlots = 8;
// A meeting counts as soon from five minutes before its start.
inline constexpr std::chrono::seconds kCalendarSoon{300};

// The first meeting under way at `now`, then every one that starts later,
// at most eight; `events` sorted by start.
std::vector<const CalendarEvent*> calendar_upcoming(const std::vector<CalendarEvent>& events,
                                                    std::chrono::system_clock::time_point now);

// Whole minutes until the start, rounded up; 0 once started.
int64_t calendar_minutes_until(const CalendarEvent& event, std::chrono::system_clock::time_point now);

// Writes every slot key, then the "cal.next." keys; the caller holds the
// tree's lock.
void calendar_publish(StateTree& tree, const std::vector<const CalendarEvent*>& selection,
                      std::chrono::system_clock::time_point now);

}  // namespace morvik
