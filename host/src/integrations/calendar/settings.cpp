// Keeps the calendar feeds in memory and in a sealed file, and turns the events last read for each
// feed into replies and short time texts. A new address is checked, fetched and only then added.
// Adding and removing save the longer or shorter list first and change the list in memory after
// that, holding path_mu throughout. The cache is keyed by address: a feed with no entry has not
// been read yet, and an entry holds events, part of them or an error text. Until calendar_start
// sets the path, changes live in memory alone.
#define USE_OS_TZDB 1
// The date library reads these macros while its headers are included, so they must stay above the
// includes.
#define HAS_STRING_VIEW 1
#define ONLY_C_LOCALE 1
#include "integrations/calendar/settings.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include <date/tz.h>
#include <fmt/format.h>

#include "core/blocking.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "integrations/calendar/client.hpp"
#include "integrations/common/settings_cell.hpp"

namespace morvik {

using calendar::Feed;
using namespace std::chrono;

namespace {

// Writes the list sealed, when the handle has a path; the caller holds lock B.
Status feeds_write(CalendarHandle& handle, const std::vector<Feed>& feeds) {
    // With no path there is nothing to write, and the success returned lets the caller go on with
    // the list in memory.
    if (!handle.path) return {};
    Status saved = vault_save(*handle.path, calendar_feeds_text(feeds));
    if (saved) {
        // Lock A is taken only after the save, so readers of the list do not wait for the file.
        // The notice about a damaged file ends here because a good list has now been saved; a
        // failed save keeps it.
        std::lock_guard a(handle.feeds_mu);
        handle.file_status.clear();
    }
    return saved;
}

}  // namespace

// The handle holds mutexes and an atomic, so it can be neither copied nor moved; it is made in
// place and shared by pointer.
std::shared_ptr<CalendarHandle> calendar_new() {
    auto h = std::make_shared<CalendarHandle>();
    h->pool = blocking_pool_new(1);
    return h;
}

// From here on only the variant's type tells a whole read from a cut one; calendar_reply tests for
// CalendarPart to add its note.
CalendarRead calendar_read_of(IcalRead read) {
    if (read.cut) return CalendarPart{std::move(read.events)};
    return std::move(read.events);
}

// The pointer leads into `read` itself, so for a cache entry it is good only while cache_mu is
// held.
const std::vector<CalendarEvent>* calendar_read_events(const CalendarRead& read) {
    if (auto* whole = std::get_if<std::vector<CalendarEvent>>(&read)) return whole;
    if (auto* part = std::get_if<CalendarPart>(&read)) return &part->events;
    return nullptr;
}

// One bad entry refuses the whole list, so a list is never loaded with some calendars silently
// dropped. Messages count from 1: a fault in list[0] is reported as the calendar at 1. Members
// other than "name" and "url" are ignored.
Result<std::vector<Feed>> calendar_feeds_of(const Json& list) {
    if (!list.is_array()) return std::unexpected(settings_refused("it must be a JSON list ([ ... ]) of calendars"));
    std::vector<Feed> feeds;
    for (size_t i = 0; i < list.size(); ++i) {
        const Json& item = list[i];
        if (!item.is_object())
            return std::unexpected(settings_refused(fmt::format("the calendar at {} must be an object", i + 1)));
        const std::string* name = json_member_str(item, "name");
        const std::string* url = json_member_str(item, "url");
        for (auto [member, got] : {std::pair{"name", name}, std::pair{"url", url}})
            if (!got)
                return std::unexpected(
                    settings_refused(fmt::format("\"{}\" of the calendar at {} must be text", member, i + 1)));
        feeds.push_back(Feed{*name, *url});
    }
    return feeds;
}

Result<std::vector<Feed>> calendar_feeds_read(std::string_view text) {
    return settings_json_parse<std::vector<Feed>>(text, calendar_feeds_of);
}

// json_write_string supplies the quotes and escapes, so any name can be written. No feeds give
// "[]", the text calendar_forget uses for an emptied list; two feeds give two objects with one
// comma between them.
std::string calendar_feeds_text(const std::vector<Feed>& feeds) {
    std::string out = "[";
    for (std::size_t i = 0; i < feeds.size(); ++i) {
        if (i) out += ',';
        out += "{\"name\":";
        json_write_string(out, feeds[i].name);
        out += ",\"url\":";
        json_write_string(out, feeds[i].url);
        out += '}';
    }
    out += ']';
    return out;
}

void calendar_start(CalendarHandle& handle, const std::filesystem::path& path) {
    SettingsFileRead read;
    if (auto feeds = settings_file_parse<std::vector<Feed>>(path, calendar_feeds_read, read)) {
        std::lock_guard a(handle.feeds_mu);
        handle.feeds = std::move(*feeds);
    }
    // This is looked at apart from the parse result, because a file that did not read may have
    // been set aside, and the user is then told where it is.
    if (read.kept_as) {
        std::lock_guard a(handle.feeds_mu);
        handle.file_status = settings_damaged_status(kCalendarNoneSaved, *read.kept_as, read.problem);
    }
    // The path is kept whatever the reading gave, so the next change of the list is saved there.
    std::lock_guard b(handle.path_mu);
    handle.path = path;
}

Result<std::string> calendar_url_check(std::string_view text) {
    auto refuse = [] { return fail(std::string(kCalendarUrlText)); };
    std::string url(trim_space(text));
    if (url.starts_with("webcal://")) url = "https://" + url.substr(9);
    // The variable only has to exist, whatever its value; it admits plain http to a port on this
    // machine.
    bool rig = std::getenv("MORVIK_DECK_RIG_CALENDAR") != nullptr;
    if (!url.starts_with("https://") && !(rig && url.starts_with("http://127.0.0.1:"))) return refuse();
    if (url.size() > kCalendarUrlMax) return refuse();
    // utf8_next moves `i` past each character, which is why the loop has no step of its own. The
    // ends were trimmed above, so a space found here lies inside the address.
    for (std::size_t i = 0; i < url.size();) {
        char32_t c = utf8_next(url, i);
        if (is_unicode_space(c)) return refuse();
    }
    return url;
}

// Trimming comes before the cut, so leading spaces do not use up the 60 characters, and a name of
// nothing but spaces gets the default.
std::string calendar_name_clean(std::string_view name) {
    std::string out(take_chars(trim_space(name), kCalendarNameMax));
    if (out.empty()) out = "My calendar";
    return out;
}

Status calendar_add(CalendarHandle& handle, Feed feed, CalendarRead events) {
    // Lock B serialises every change of the list, so the list saved is the
    // list kept.
    std::lock_guard b(handle.path_mu);
    std::vector<Feed> next;
    {
        std::lock_guard a(handle.feeds_mu);
        // The count is checked under lock B, so two additions at the same time cannot both take
        // the last place: with 7 feeds the first makes 8 and the second is refused.
        if (handle.feeds.size() >= kCalendarsMax) return fail(std::string(kCalendarsFullText));
        next = handle.feeds;
    }
    next.push_back(feed);
    // Lock A must be free here, since feeds_write takes it and a std::mutex cannot be locked twice
    // by one thread.
    if (auto saved = feeds_write(handle, next); !saved) return saved;
    {
        // Both locks are held so that calendar_events sees the new feed and its events together.
        // An entry already kept for the same address is replaced.
        std::lock_guard a(handle.feeds_mu);
        std::lock_guard c(handle.cache_mu);
        handle.cache.insert_or_assign(feed.url, std::move(events));
        handle.feeds = std::move(next);
    }
    // The flag is raised after the lists are swapped, so whoever sees it finds the new list in
    // place.
    handle.changed.store(true);
    return {};
}

Status calendar_remove(CalendarHandle& handle, std::size_t index) {
    std::lock_guard b(handle.path_mu);
    std::vector<Feed> next;
    {
        std::lock_guard a(handle.feeds_mu);
        // This check also catches SIZE_MAX, which calendar_remove_request passes when the request
        // has no usable index.
        if (index >= handle.feeds.size()) return fail(std::string(kCalendarGoneText));
        next = handle.feeds;
    }
    // The address is copied out before the erase, because the cache entry is dropped only once the
    // shorter list is saved.
    std::string url = next[index].url;
    next.erase(next.begin() + std::ptrdiff_t(index));
    if (auto saved = feeds_write(handle, next); !saved) return saved;
    {
        std::lock_guard a(handle.feeds_mu);
        std::lock_guard c(handle.cache_mu);
        handle.cache.erase(url);
        handle.feeds = std::move(next);
    }
    handle.changed.store(true);
    return {};
}

// Feeds that are unread or whose last read failed add nothing. The events are copied under the
// locks and sorted after both are released.
std::vector<CalendarEvent> calendar_events(CalendarHandle& handle) {
    std::vector<CalendarEvent> out;
    {
        std::lock_guard a(handle.feeds_mu);
        std::lock_guard c(handle.cache_mu);
        for (const Feed& f : handle.feeds) {
            auto it = handle.cache.find(f.url);
            if (it == handle.cache.end()) continue;
            if (auto* events = calendar_read_events(it->second)) out.insert(out.end(), events->begin(), events->end());
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    return out;
}

bool calendar_has_feeds(CalendarHandle& handle) {
    std::lock_guard a(handle.feeds_mu);
    return !handle.feeds.empty();
}

Json calendar_reply(CalendarHandle& handle, system_clock::time_point now) {
    std::vector<Feed> feeds;
    {
        std::lock_guard a(handle.feeds_mu);
        feeds = handle.feeds;
    }
    Json list = Json::array();
    std::lock_guard c(handle.cache_mu);
    for (const Feed& f : feeds) {
        // Entries follow the order of the feeds and carry no index, so an entry's place in this
        // list is the index a removal needs. Only the host of the address is sent.
        Json entry = {{"name", f.name}, {"site", url_host(f.url)}};
        auto it = handle.cache.find(f.url);
        if (it == handle.cache.end()) {
            // "ok" has three states: null before the first read, false with the error text, true
            // with a status.
            entry["ok"] = nullptr;
            entry["said"] = "Reading it...";
        } else if (auto* error = std::get_if<std::string>(&it->second)) {
            entry["ok"] = false;
            entry["said"] = *error;
        } else {
            // The error text was handled in the branch above, so the pointer cannot be null here.
            const auto& events = *calendar_read_events(it->second);
            const CalendarEvent* pick = nullptr;
            // A meeting under way goes before a later one: at 10:20 a meeting from 10:00 to 11:00
            // is picked and reads "Next: ..., Now". One that ends exactly at `now` no longer
            // counts.
            for (const auto& e : events)
                if (e.start <= now && e.end > now) {
                    pick = &e;
                    break;
                }
            if (!pick)
                for (const auto& e : events)
                    if (e.start > now) {
                        pick = &e;
                        break;
                    }
            entry["ok"] = true;
            std::string said = pick ? fmt::format("Next: {}, {}", pick->title, calendar_when_text(*pick, now))
                                    : std::string("No meetings in the next week.");
            // Notes on what the reading left out follow the status, each as a sentence of its own.
            auto note = [&said](std::string_view text) { said.append(said.ends_with('.') ? " " : ". ").append(text); };
            // The helper looks at how the status ends: "No meetings in the next week." gets a
            // space before the note, while "Next: Standup, in 5 min" gets a full stop and a space.
            if (std::holds_alternative<CalendarPart>(it->second)) note(kCalendarCutText);
            // This is asked without naming a feed, so the note goes on each calendar that was read
            // well.
            if (ical_repeats_left_out()) note(kIcalMissingNote);
            entry["said"] = std::move(said);
        }
        list.push_back(std::move(entry));
    }
    Json reply{{"t", "calendar"}, {"list", std::move(list)}};
    {
        std::lock_guard a(handle.feeds_mu);
        if (!handle.file_status.empty()) reply["status"] = handle.file_status;
    }
    return reply;
}

Json calendar_reply(CalendarHandle& handle) { return calendar_reply(handle, system_clock::now()); }

// The handle and the request are taken by value, so they live in the coroutine's frame while the
// fetch is awaited. No lock is held during that wait, so the list may change meanwhile;
// calendar_add therefore checks the limit itself.
boost::asio::awaitable<Result<Json>> calendar_add_request(std::shared_ptr<CalendarHandle> handle, Json request) {
    const std::string* url_in = json_member_str(request, "url");
    const std::string* name_in = json_member_str(request, "name");
    // A missing "url" becomes an empty text, which the check refuses with the same message as a
    // bad address.
    auto url = calendar_url_check(url_in ? *url_in : std::string());
    if (!url) co_return std::unexpected(url.error());
    Feed feed{calendar_name_clean(name_in ? *name_in : std::string()), *url};
    auto fetch_op = calendar_fetch(feed.url, handle->tls, handle->pool);
    auto events = co_await std::move(fetch_op);
    // An address that cannot be fetched and read ends here and is not saved.
    if (!events) co_return std::unexpected(events.error());
    if (auto kept = calendar_add(*handle, std::move(feed), calendar_read_of(std::move(*events))); !kept)
        co_return std::unexpected(kept.error());
    co_return calendar_reply(*handle);
}

Result<Json> calendar_remove_request(CalendarHandle& handle, const Json& request) {
    // The largest value stands for a missing or unfit index; it lies past the end of the list, so
    // the answer is kCalendarGoneText.
    std::size_t index = SIZE_MAX;
    if (auto n = json_as_uint(json_member(request, "index") ? *json_member(request, "index") : Json()))
        index = std::size_t(*n);
    if (auto removed = calendar_remove(handle, index); !removed) return std::unexpected(removed.error());
    return calendar_reply(handle);
}

// The views point at string literals, so they stay valid for the whole run.
std::optional<std::string_view> calendar_site_page(std::string_view site) {
    if (site == "google") return "https://calendar.google.com/calendar/r/settings";
    if (site == "outlook") return "https://outlook.live.com/calendar/";
    if (site == "outlook_work") return "https://outlook.office.com/calendar/";
    if (site == "icloud") return "https://www.icloud.com/calendar/";
    return std::nullopt;
}

boost::asio::awaitable<Result<Json>> calendar_open_request(Json request, WebPageOpener open) {
    const std::string* site = json_member_str(request, "site");
    // The request names a service, not an address, so only the pages listed in calendar_site_page
    // can be opened this way. A missing and an unknown name get the same error.
    auto page = site ? calendar_site_page(*site) : std::nullopt;
    if (!page) co_return fail(std::string(kCalendarSiteText));
    auto open_op = open(std::string(*page));
    Status opened = co_await std::move(open_op);
    if (!opened) co_return std::unexpected(opened.error());
    co_return Json{{"t", "opened"}};
}

Status calendar_forget(CalendarHandle& handle, SharedState& state) {
    {
        // Lock B is held until the file is dealt with, so no addition can save a new list between
        // the clearing and the deletion.
        std::lock_guard b(handle.path_mu);
        {
            std::lock_guard a(handle.feeds_mu);
            handle.feeds.clear();
        }
        {
            std::lock_guard c(handle.cache_mu);
            handle.cache.clear();
        }
        if (handle.path) {
            // An empty list is no calendar, as a missing file is.
            auto sealed = [](const std::filesystem::path& p, std::string_view none) { return vault_save(p, none); };
            // When settings_link_end gives a result, that result decides and the file is not
            // deleted here; otherwise the file is removed.
            if (auto linked = settings_link_end(*handle.path, calendar_feeds_text({}), sealed)) {
                if (!*linked)
                    return fail(fmt::format("couldn't empty {}: {}", handle.path->string(),
                                            error_chain_text(linked->error())));
            } else if (std::error_code ec = file_remove(*handle.path)) {
                return fail(fmt::format("couldn't delete {}: {}", handle.path->string(), ec.message()));
            }
        }
    }
    // This is reached only when the file step succeeded. Boolean keys go to false and the others
    // to null, so a boolean key keeps its type.
    state.with([](StateTree& t) {
        for (const std::string& key : state_keys_with_prefix(t, "cal.")) {
            const Json* v = state_get(t, key);
            state_publish(t, key, v && v->is_boolean() ? Json(false) : Json(nullptr));
        }
    });
    return {};
}

// ---- time texts ----

namespace {

// The local date stays apart from the clock time, so days can be counted by date.
struct LocalClock {
    date::local_days day;
    int hour = 0;
    int minute = 0;
};

LocalClock local_clock_of(sys_seconds instant) {
    const date::time_zone* zone = local_zone();
    // The UTC count is the starting value, so the texts fall back to UTC when there is no zone or
    // the conversion throws.
    date::local_seconds local{instant.time_since_epoch()};
    try {
        if (zone) local = zone->to_local(instant);
    } catch (...) {
    }
    auto day = floor<date::days>(local);
    date::hh_mm_ss<seconds> tod(local - day);
    return LocalClock{day, int(tod.hours().count()), int(tod.minutes().count())};
}

}  // namespace

std::string calendar_time_text(CalTime moment, system_clock::time_point now) {
    static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    LocalClock at = local_clock_of(moment);
    LocalClock today = local_clock_of(floor<seconds>(now));
    // Hours 0 and 12 both show as 12, and 13 shows as 1: 00:05 gives "12:05 AM" and 13:05 gives
    // "1:05 PM".
    int hour12 = at.hour % 12 == 0 ? 12 : at.hour % 12;
    std::string clock = fmt::format("{}:{:02} {}", hour12, at.minute, at.hour < 12 ? "AM" : "PM");
    // Dates are compared, not spans of 24 hours: at 11 PM a meeting at 1 AM is "Tomorrow", two
    // hours away.
    auto days = (at.day - today.day).count();
    if (days == 0) return clock;
    if (days == 1) return "Tomorrow " + clock;
    // The weekday form stops at 6 because day 7 has the same weekday as today; from there on, and
    // for past days, the month and day are shown.
    if (days >= 2 && days <= 6) {
        date::weekday wd(at.day);
        return fmt::format("{} {}", kDays[wd.c_encoding()], clock);
    }
    date::year_month_day ymd(at.day);
    return fmt::format("{} {} {}", kMonths[unsigned(ymd.month()) - 1], unsigned(ymd.day()), clock);
}

std::string calendar_when_text(const CalendarEvent& event, system_clock::time_point now) {
    if (event.start <= now) return "Now";
    auto whole = floor<seconds>(event.start - now).count();
    // Minutes round up: 61 seconds give (61 + 59) / 60 = 2, and 3541 seconds give 60, which reads
    // "in 1 h".
    auto m = (whole + 59) / 60;
    if (m < 60) return fmt::format("in {} min", m);
    if (m < 720) {
        auto h = m / 60, r = m % 60;
        return r == 0 ? fmt::format("in {} h", h) : fmt::format("in {} h {} min", h, r);
    }
    return calendar_time_text(event.start, now);
}

}  // namespace morvik
