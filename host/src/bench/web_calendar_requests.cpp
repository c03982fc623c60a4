/*
 * Answers the Bench's web value and calendar requests with one JSON reply each. The table at the
 * end maps request names to handlers, which pass the work to the integrations and turn a failed
 * result into an error reply. Getting, adding and removing calendars need the hub's calendar
 * client; the web try and the open do not check for it.
 */
#include "bench/web_calendar_requests.hpp"

#include "hub/hub.hpp"
#include "integrations/calendar/settings.hpp"
#include "integrations/calendar/verbs.hpp"
#include "integrations/webvalues/client.hpp"

namespace morvik {

namespace {

constexpr std::string_view kNoCalendars = "Calendars aren't available in this run.";

// Folds a result into one reply: the value itself on success, an error reply built from the error
// otherwise.
Json answer(Result<Json> reply) {
    if (!reply) return error_reply(reply.error());
    return std::move(*reply);
}

boost::asio::awaitable<Json> web_try_request(HubHandle, Json request) {
    auto trying = web_value_try_request(std::move(request));
    Json reply = co_await std::move(trying);
    co_return reply;
}

Json calendar_get_request(IntegrationHub& hub, const Json&) {
    if (!hub.calendar) return error_reply(kNoCalendars);
    return calendar_reply(*hub.calendar);
}

boost::asio::awaitable<Json> calendar_add_branch(HubHandle hub, Json request) {
    if (!hub->calendar) co_return error_reply(kNoCalendars);
    auto adding = calendar_add_request(hub->calendar, std::move(request));
    Result<Json> reply = co_await std::move(adding);
    co_return answer(std::move(reply));
}

// Runs to its end without suspending, so the file work holds the calling thread; its table entry
// carries the flag for that.
Json calendar_remove_branch(IntegrationHub& hub, const Json& request) {
    if (!hub.calendar) return error_reply(kNoCalendars);
    return answer(calendar_remove_request(*hub.calendar, request));
}

// The opener is made from the hub first and handed to the request, which gets no hub of its own.
boost::asio::awaitable<Json> calendar_open_branch(HubHandle hub, Json request) {
    WebPageOpener open = calendar_browser_opener(*hub);
    auto opening = calendar_open_request(std::move(request), std::move(open));
    Result<Json> reply = co_await std::move(opening);
    co_return answer(std::move(reply));
}

constexpr BenchBranch kWebCalendarBranches[] = {
    {"web_try", nullptr, web_try_request},
    {"calendar_get", calendar_get_request},
    {"calendar_add", nullptr, calendar_add_branch},
    // Rewrites "calendars.json": off the I/O thread.
    {"calendar_remove", calendar_remove_branch, nullptr, nullptr, true},
    {"calendar_open", nullptr, calendar_open_branch},
};

}  // namespace

std::span<const BenchBranch> web_calendar_branches() { return kWebCalendarBranches; }

}  // namespace morvik
