#pragma once
// Reading calendars: one calendar's address fetched and read into the
// meetings around now (`calendar_fetch`), and the calendar task that rereads
// every kept calendar every five minutes while the deck or the user's choice
// asks for it, and publishes the "cal." keys.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "integrations/calendar/settings.hpp"
#include "net/oversize.hpp"

namespace morvik {

class BlockingPool;
struct IntegrationHub;

inline constexpr std::chrono::seconds kCalendarRequestLimit{16};
inline constexpr std::size_t kCalendarRequestsMax = 4;
inline constexpr std::size_t kCalendarAnswerMax = 20 * 1024 * 1024;
inline constexpr std::chrono::seconds kCalendarReadEvery{300};
inline constexpr std::chrono::seconds kCalendarPublishEvery{20};

// The meetings of the calendar at `address` from 12 hours ago to 8 days
// ahead, or the error's text ("{host} couldn't be read: …", "{host} answered
// {status}. …", "That address on {host} isn't a calendar. …"). The texts name
// the server by `url_host` alone, never the private address. The text is
// read on `pool`, within the bounds of `ical_read`: its cost grows with
// what the server sent. An answer over the limit fails with its size
// (`HttpFailure::too_big`).
boost::asio::awaitable<HttpResult<IcalRead>> calendar_fetch(std::string address, TlsConfigSource tls,
                                                       std::shared_ptr<BlockingPool> pool);

// The task's pace; tests pin shorter ones.
struct CalendarPace {
    std::chrono::steady_clock::duration pass = std::chrono::seconds(1);
    std::chrono::steady_clock::duration read_every = kCalendarReadEvery;
    std::chrono::steady_clock::duration publish_every = kCalendarPublishEvery;
};

// The background task: never returns.
boost::asio::awaitable<void> calendar_task(std::shared_ptr<CalendarHandle> handle, std::shared_ptr<IntegrationHub> hub,
                                           CalendarPace pace = {});

// One pass of the task (reading when wanted and due, publishing when due).
struct CalendarTaskClock {
    std::optional<std::chrono::steady_clock::time_point> last_read;
    std::optional<std::chrono::steady_clock::time_point> last_publish;
};
boost::asio::awaitable<void> calendar_pass(std::shared_ptr<CalendarHandle> handle, std::shared_ptr<IntegrationHub> hub,
                                           CalendarTaskClock& clock, const CalendarPace& pace);

}  // namespace morvik
