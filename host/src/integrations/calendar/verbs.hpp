#pragma once
// The calendar's one verb, "cal.join": opens the link of one of the coming
// meetings in the browser, or says when that meeting is; its settings check;
// and the calendar's row of the verb-family table.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "hub/verb_families.hpp"
#include "integrations/calendar/settings.hpp"

namespace morvik {

// A meeting may be joined from 15 minutes before its start.
inline constexpr std::chrono::seconds kCalendarJoinEarly{900};
inline constexpr std::size_t kCalendarTitleShort = 60;

// None when the settings pass: "n" absent, null, or an integer 1 to 8.
std::optional<std::string> calendar_verb_check(std::string_view id, const Json& settings);

// The title, or its first 60 characters and "...".
std::string calendar_title_short(std::string_view title);

// The body of "cal.join" at `now`: opens the chosen meeting's link with `open`.
boost::asio::awaitable<Status> calendar_join(std::shared_ptr<CalendarHandle> handle, Json settings,
                                             WebPageOpener open, std::chrono::system_clock::time_point now);

// Opens pages in the PC's browser on the pool of blocking threads, for
// "cal.join" and the Bench's "calendar_open".
WebPageOpener calendar_browser_opener(IntegrationHub& hub);

// Makes the hub's calendar handle.
void calendar_hub_make(IntegrationHub& hub);

// The calendar's row: the check, "cal.join" over the hub's calendar and the
// PC's browser.
void calendar_verb_family(VerbFamilyTable& table);

}  // namespace morvik
