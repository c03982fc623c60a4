#pragma once
// The user's calendars: up to eight private iCalendar addresses kept sealed
// in "calendars.json", the shared handle with the events last read per
// address, the Bench's calendar operations and reply, and the meeting time
// texts that the reply and the deck's keys share.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/reader_log.hpp"
#include "integrations/calendar/ical.hpp"
#include "net/wsclient.hpp"
#include "state/state.hpp"

namespace morvik {

class BlockingPool;

namespace calendar {
struct Feed {
    std::string name;
    std::string url;  // as `calendar_url_check` normalised it
    bool operator==(const Feed&) const = default;
};
}  // namespace calendar

inline constexpr std::size_t kCalendarsMax = 8;
inline constexpr std::size_t kCalendarNameMax = 60;
inline constexpr std::size_t kCalendarUrlMax = 2048;

inline constexpr std::string_view kCalendarUrlText =
    "Paste your calendar's private address: it starts with https:// or webcal://.";
inline constexpr std::string_view kCalendarsFullText = "Morvik Deck keeps up to 8 calendars.";
inline constexpr std::string_view kCalendarNoneSaved = "No calendars are saved.";
inline constexpr std::string_view kCalendarGoneText = "That calendar is already gone.";
inline constexpr std::string_view kCalendarSiteText = "Choose Google, Outlook or iCloud.";

// The events of a calendar read only in part: a bound of `ical_read` stopped it.
struct CalendarPart {
    std::vector<CalendarEvent> events;
};

inline constexpr std::string_view kCalendarCutText =
    "Only part of it was read: it has more repeating meetings than Morvik Deck reads at once.";

// The outcome of the last read of one address: its events, the error text, or
// the events of a read that was cut.
using CalendarRead = std::variant<std::vector<CalendarEvent>, std::string, CalendarPart>;
// The read as kept: whole, or in part when it was cut.
CalendarRead calendar_read_of(IcalRead read);
// The events of a read (whole or in part), or nullptr for an error.
const std::vector<CalendarEvent>* calendar_read_events(const CalendarRead& read);

// Opens a web page in the PC's browser: done, or the opener's error text.
using WebPageOpener = std::function<boost::asio::awaitable<Status>(std::string address)>;

// The integration's one shared record. Lock order: `feeds_mu` (A) before
// `cache_mu` (C); `path_mu` (B) alone is held across the sealed write.
struct CalendarHandle {
    std::mutex feeds_mu;  // A
    std::vector<calendar::Feed> feeds;
    // What was wrong with the file found at start and where it was kept,
    // until the list is next saved; empty when nothing was. Under A.
    std::string file_status;
    std::mutex path_mu;  // B
    std::optional<std::filesystem::path> path;
    std::mutex cache_mu;  // C
    std::map<std::string, CalendarRead, std::less<>> cache;
    // Per address, under C: a feed's failure told once, again when it
    // changes, and its return, however many reads it takes.
    std::map<std::string, ReaderLog, std::less<>> read_logs;
    // Set when the list was saved; the calendar task takes it to publish at once.
    std::atomic<bool> changed{false};
    // Where secure calendar addresses take their trusted roots; empty: the system's.
    TlsConfigSource tls;
    // One thread that reads the calendars' texts, one after another.
    std::shared_ptr<BlockingPool> pool;
};

std::shared_ptr<CalendarHandle> calendar_new();

// Loads the list from `path` (sealing a plain file on the way); a file that
// is missing or does not read leaves the list as it is. The path is kept.
void calendar_start(CalendarHandle& handle, const std::filesystem::path& path);

// The list as the file holds it; refused with what is wrong when the text is
// not that list.
Result<std::vector<calendar::Feed>> calendar_feeds_of(const Json& list);
Result<std::vector<calendar::Feed>> calendar_feeds_read(std::string_view text);
// The compact JSON array of the file, members "name" then "url".
std::string calendar_feeds_text(const std::vector<calendar::Feed>& feeds);

// The address to keep (webcal:// becomes https://), or `kCalendarUrlText`.
Result<std::string> calendar_url_check(std::string_view text);
// The name to keep: trimmed, at most 60 characters, "My calendar" when empty.
std::string calendar_name_clean(std::string_view name);

// Keeps one more calendar with the events just read: saves the longer list
// first (a failed save changes nothing and is the error), then appends the
// feed and caches its events. Fails with `kCalendarsFullText` at eight.
Status calendar_add(CalendarHandle& handle, calendar::Feed feed, CalendarRead events);
// Removes the feed at `index` and its cached events, after saving the
// shorter list; `kCalendarGoneText` past the end.
Status calendar_remove(CalendarHandle& handle, std::size_t index);
// Every cached event of every feed, sorted by start (list order for ties).
std::vector<CalendarEvent> calendar_events(CalendarHandle& handle);
bool calendar_has_feeds(CalendarHandle& handle);
// {"t":"calendar","list":[{"name","site","ok","said"}…]}; never the address.
// The reply's type is the one the Bench reads. "said" of a calendar read well
// ends with `kIcalMissingNote` once repeating meetings were left out.
Json calendar_reply(CalendarHandle& handle, std::chrono::system_clock::time_point now);
Json calendar_reply(CalendarHandle& handle);

// ---- the Bench's operations (each error's text is the reply's) ----
boost::asio::awaitable<Result<Json>> calendar_add_request(std::shared_ptr<CalendarHandle> handle, Json request);
Result<Json> calendar_remove_request(CalendarHandle& handle, const Json& request);
// The page of a calendar service for "site": google, outlook, outlook_work, icloud.
std::optional<std::string_view> calendar_site_page(std::string_view site);
boost::asio::awaitable<Result<Json>> calendar_open_request(Json request, WebPageOpener open);
// Empties the list and the cache, deletes the file (a missing one is fine)
// and resets the "cal." keys; a deletion that fails is the error, after the
// list and cache were emptied.
Status calendar_forget(CalendarHandle& handle, SharedState& state);

// ---- meeting time texts, on the PC's local clock ----
// "9:05 AM", "Tomorrow 9:05 AM", "Tue 9:05 AM" (2 to 6 days), "Mar 5 9:05 AM".
std::string calendar_time_text(CalTime moment, std::chrono::system_clock::time_point now);
// "Now", "in 5 min", "in 1 h", "in 1 h 1 min", or the time text from 12 hours on.
std::string calendar_when_text(const CalendarEvent& event, std::chrono::system_clock::time_point now);

}  // namespace morvik
