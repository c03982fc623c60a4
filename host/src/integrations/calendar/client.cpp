/*
 * Fetches calendars from the web, parses them on a thread pool and publishes the upcoming meetings
 * into the hub's state. calendar_task repeats calendar_pass, and a pass rereads the feeds,
 * republishes or does nothing, depending on the two times in CalendarTaskClock. The feed list and
 * the cached results live in the handle under feeds_mu and cache_mu; where this code holds both,
 * it takes feeds_mu first. Fetching works on a copy of the feed list, so neither lock is held
 * across a network wait.
 */
#include "integrations/calendar/client.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "hub/hub.hpp"
#include "hub/integrations.hpp"
#include "integrations/calendar/keys.hpp"
#include "net/http_reply.hpp"
#include "net/webjson.hpp"

namespace morvik {

using namespace std::chrono;

namespace {

// The transport's text with the private address (and any address it was
// sent on to) replaced by its host: the address opens the calendar.
std::string without_address(std::string text, const std::vector<std::string>& addresses) {
    for (const std::string& a : addresses) {
        // An empty text is found at every position, so replacing it would never end.
        if (a.empty()) continue;
        std::string host = url_host(a);
        // The search goes on after the inserted host, so the replacement isn't scanned again.
        for (std::size_t at = text.find(a); at != std::string::npos; at = text.find(a, at + host.size()))
            text.replace(at, a.size(), host);
    }
    return text;
}

}  // namespace

boost::asio::awaitable<HttpResult<IcalRead>> calendar_fetch(std::string address, TlsConfigSource tls,
                                                       std::shared_ptr<BlockingPool> pool) {
    // Error texts name this first host even when a redirect led elsewhere.
    const std::string host = url_host(address);
    auto unread = [&host](std::string_view why) {
        return fail(fmt::format("{} couldn't be read: {}", host, why));
    };
    // Collects each address asked, so a transport error that quotes a later hop can be masked too.
    std::vector<std::string> sent_to{address};
    std::string current = address;
    std::optional<HttpAnswerWithHeaders> answer;
    for (std::size_t request = 1;; ++request) {
        auto web_request_op = web_request_within("GET", current, {}, WebBody::none(), kCalendarAnswerMax,
                                                 kCalendarRequestLimit, tls);
        auto got = co_await std::move(web_request_op);
        // The 16 in this text has to be kept in step with kCalendarRequestLimit by hand.
        if (!got) co_return unread("the address did not answer within 16 seconds");
        if (!*got) {
            Error why = unread(without_address(error_chain_text(got->error()), sent_to)).error();
            // The size mark must travel with the error: calendar_pass reads it to decide whether
            // the meetings shown may stay.
            if (!got->error().too_big) co_return std::unexpected(HttpFailure(std::move(why)));
            co_return std::unexpected(HttpFailure(std::move(why), *got->error().too_big));
        }
        answer = response_parse(**got);
        if (!answer) co_return unread("it did not answer as a web server");
        if (answer->status < 300 || answer->status > 399 || answer->headers.empty()) break;
        auto location = std::find_if(answer->headers.begin(), answer->headers.end(),
                                     [](const auto& h) { return h.first == "location"; });
        if (location == answer->headers.end() || !location->second.starts_with("https://")) break;
        // With a limit of 4, three redirects are followed, and a fourth ends here.
        if (request >= kCalendarRequestsMax) co_return unread("the address sent it on too many times");
        current = location->second;
        sent_to.push_back(current);
    }
    if (answer->status < 200 || answer->status > 299)
        co_return fail(fmt::format("{} answered {}. Check the calendar's private address.", host, answer->status));
    std::string body = std::move(answer->body);
    if (!utf8_valid(body)) body = utf8_lossy(body);
    if (body.find("BEGIN:VCALENDAR") == std::string::npos)
        co_return fail(
            fmt::format("That address on {} isn't a calendar. Copy its private address in iCal format.", host));
    CalTime now = floor<seconds>(system_clock::now());
    auto parse_op = pool->run([body = std::move(body), now] { return ical_read(body, now - kCalendarBack, now + kCalendarAhead); });
    std::optional<IcalRead> read;
    try {
        read = co_await std::move(parse_op);
    } catch (...) {
        co_return unread(blocking_failure_text(std::current_exception()));
    }
    co_return std::move(*read);
}

namespace {

std::size_t feed_count(CalendarHandle& handle) {
    std::lock_guard a(handle.feeds_mu);
    return handle.feeds.size();
}

// Without feeds the deck isn't looked at; with them, either a "cal." mention or "calendar" among
// the added integrations is enough.
bool calendar_wanted(CalendarHandle& handle, IntegrationHub& hub) {
    if (feed_count(handle) == 0) return false;
    if (deck_mentions(hub, "cal.")) return true;
    DeckRef deck = deck_snapshot(hub);
    std::vector<std::string_view> set_up = integrations_set_up(hub);
    std::vector<std::string> added = integrations_added(hub, deck ? &*deck : nullptr, set_up);
    return std::find(added.begin(), added.end(), "calendar") != added.end();
}

}  // namespace

boost::asio::awaitable<void> calendar_pass(std::shared_ptr<CalendarHandle> handle, std::shared_ptr<IntegrationHub> hub,
                                           CalendarTaskClock& clock, const CalendarPace& pace) {
    const bool wanted = calendar_wanted(*handle, *hub);
    auto started = steady_clock::now();
    const bool due = !clock.last_read || started - *clock.last_read >= pace.read_every;
    // Takes the flag and clears it in one step, so a change made later in this pass is left for
    // the next one.
    bool publish_now = handle->changed.exchange(false);
    if (wanted && due) {
        publish_now = true;
        // Set before fetching, so the interval runs from start to start and a failed read also
        // waits its full length.
        clock.last_read = started;
        std::vector<calendar::Feed> feeds;
        {
            std::lock_guard a(handle->feeds_mu);
            feeds = handle->feeds;
        }
        for (const auto& feed : feeds) {
            auto fetch_op = calendar_fetch(feed.url, handle->tls, handle->pool);
            auto read = co_await std::move(fetch_op);
            CalendarRead outcome;
            const std::string named = fmt::format("{} ({})", log_escape(feed.name), log_escape(url_host(feed.url)));
            std::optional<std::string> trouble;
            // A calendar that answered past the limit was not emptied: the
            // meetings it showed stay.
            bool keep_shown = false;
            if (read) {
                if (read->cut) trouble = fmt::format("{}: {}", named, kCalendarCutText);
                outcome = calendar_read_of(std::move(*read));
            } else {
                if (read.error().too_big) {
                    std::lock_guard c(handle->cache_mu);
                    auto shown = handle->cache.find(feed.url);
                    // Only cached meetings are worth keeping; a cached error gives way to the new
                    // one.
                    keep_shown = shown != handle->cache.end() && calendar_read_events(shown->second);
                }
                trouble = fmt::format("{}: {}{}", named, log_escape(read.error().message()),
                                      keep_shown ? ", so the meetings shown stay as they were" : "");
                outcome = read.error().message();
            }
            std::lock_guard c(handle->cache_mu);
            if (!keep_shown) handle->cache.insert_or_assign(feed.url, std::move(outcome));
            // try_emplace leaves an existing entry alone, so a feed's log state carries over from
            // one read to the next.
            ReaderLog& said = handle->read_logs.try_emplace(feed.url, "calendar", named + ": read again").first->second;
            if (trouble) said.failed(*trouble);
            else said.worked();
        }
        std::lock_guard a(handle->feeds_mu);
        std::lock_guard c(handle->cache_mu);
        // Feeds may have been removed during the fetches, so leftovers are judged by the current
        // list, not the copy. The views in this set point into that list, which is why feeds_mu
        // stays held.
        std::set<std::string_view> kept;
        for (const auto& f : handle->feeds) kept.insert(f.url);
        std::erase_if(handle->cache, [&kept](const auto& entry) { return !kept.contains(entry.first); });
        std::erase_if(handle->read_logs, [&kept](const auto& entry) { return !kept.contains(entry.first); });
    }
    if (feed_count(*handle) == 0) co_return;
    auto at = steady_clock::now();
    // A pass that read, or that found the changed flag set, publishes at once; others wait for the
    // publishing interval.
    if (!publish_now && clock.last_publish && at - *clock.last_publish < pace.publish_every) co_return;
    clock.last_publish = at;
    std::vector<CalendarEvent> events = calendar_events(*handle);
    auto now = system_clock::now();
    hub->state->with([&](StateTree& tree) {
        // Asked again because the last feed may have been removed since the check above.
        if (calendar_has_feeds(*handle)) calendar_publish(tree, calendar_upcoming(events, now), now);
    });
}

boost::asio::awaitable<void> calendar_task(std::shared_ptr<CalendarHandle> handle, std::shared_ptr<IntegrationHub> hub,
                                           CalendarPace pace) {
    CalendarTaskClock clock;
    for (;;) {
        auto pass_op = calendar_pass(handle, hub, clock, pace);
        co_await std::move(pass_op);
        auto sleep_op = async_sleep(pace.pass);
        co_await std::move(sleep_op);
    }
}

}  // namespace morvik
