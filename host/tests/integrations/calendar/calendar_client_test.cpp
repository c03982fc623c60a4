// Reading calendars from loopback servers: the answer rules, redirects over
// TLS, texts that never show the private address, the 16-second limit, and
// the calendar task's reading, logging and publishing.
#include <cstdlib>
#include <string>

#include <atomic>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/blocking.hpp"

#include "core/fsutil.hpp"
#include "hub/hub.hpp"
#include "integrations/calendar/client.hpp"
#include "support/deck_rig.hpp"
#include "support/log_capture.hpp"
#include "support/peers/calendar_feed.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"
#include "support/test_tls.hpp"

namespace morvik {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using test::CalendarServer;
using test::http_answer;
using test::ics_calendar;
using test::ics_event;

// Times are taken from the clock on each call, so the answer stays current. Old ended 13 hours ago
// and should be dropped. Standup starts in 4 min 59 s, which rounds up to "in 5 min" and falls
// inside the five-minute soon window, with 59 seconds to spare before the text would change.
std::string coming_week() {
    CalTime now = test::now_seconds();
    return ics_calendar(ics_event("Old", now - 14h, now - 13h) + ics_event("Standup", now + 4min + 59s, now + 1h) +
                        ics_event("Review", now + 2h, now + 3h, "LOCATION:https://acme.zoom.us/j/77\r\n"));
}

// Runs the read to its end on a one-thread pool of its own and hands back only the events, so a
// test can compare an error's text directly. A calendar that was cut short fails the test here, in
// one place.
Result<std::vector<CalendarEvent>> fetch(const std::string& address, TlsConfigSource tls = {}) {
    auto got = run_for_result(calendar_fetch(address, std::move(tls), blocking_pool_new(1)));
    if (!got) return std::unexpected(got.error());
    EXPECT_FALSE(got->cut);
    return std::move(got->events);
}

TEST(CalendarFetch, ReadsTheCalendarAroundNow) {
    CalendarServer server([](const std::string&) { return http_answer(200, coming_week()); });
    auto got = fetch("http://" + server.base() + "/cal.ics");
    ASSERT_TRUE(got) << got.error().message();
    // Three events are served and two come back, because Old is already over.
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].title, "Standup");
    EXPECT_EQ((*got)[1].link, "https://acme.zoom.us/j/77");
    EXPECT_EQ(server.request_lines(), std::vector<std::string>{"GET /cal.ics HTTP/1.1"});
}

TEST(CalendarFetch, AnswerRules) {
    struct Case {
        std::string answer;
        std::string text;  // after "127.0.0.1:<port>"
    };
    // An empty text marks the answer whose message carries the server's name inside the sentence
    // instead of at its start. Neither the 301 to a plain http address nor the 302 with a relative
    // Location is followed: each is reported as a plain status.
    const Case cases[] = {
        {http_answer(404, "nope"), " answered 404. Check the calendar's private address."},
        {http_answer(200, "begin:vcalendar\r\nend:vcalendar\r\n"), ""},
        {"SSH-2.0-OpenSSH\r\n\r\n", " couldn't be read: it did not answer as a web server"},
        {http_answer(301, "", "Location: http://127.0.0.1:1/elsewhere\r\n"),
         " answered 301. Check the calendar's private address."},
        {http_answer(302, "", "Location: /relative\r\n"), " answered 302. Check the calendar's private address."},
    };
    for (const auto& c : cases) {
        CalendarServer server([&c](const std::string&) { return c.answer; });
        // The path and the query hold marker words. Comparing the whole message below proves that
        // only the host and port of this address reach the text.
        auto got = fetch("http://" + server.base() + "/private/TOKEN123/basic.ics?key=SECRET");
        ASSERT_FALSE(got);
        std::string want = c.text.empty() ? "That address on " + server.base() +
                                                " isn't a calendar. Copy its private address in iCal format."
                                          : server.base() + c.text;
        EXPECT_EQ(got.error().message(), want);
    }
}

TEST(CalendarFetch, TransportTextsNeverShowTheAddress) {
    // Nothing listens on port 1; a bad port is named by the transport with the address.
    for (std::string address : {"http://127.0.0.1:1/private/TOKEN123/basic.ics?key=SECRET",
                                "http://user:pw@127.0.0.1:99999/private/TOKEN123?key=SECRET"}) {
        auto got = fetch(address);
        ASSERT_FALSE(got);
        const std::string& text = got.error().message();
        // Without this check, an error of some other kind would pass the search for secrets below
        // without having tested the transport's text.
        EXPECT_TRUE(text.find(" couldn't be read: ") != std::string::npos) << text;
        for (const char* secret : {"TOKEN123", "SECRET", "pw@", "private"})
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
}

TEST(CalendarFetch, SecureRedirectsThreeFollowedTheFourthRefused) {
    test::TestTrust trust;
    // The certificate is issued for the IP address because the test connects by IP, and a TLS
    // client checks the certificate against the host it was asked for.
    auto cert = trust.ca.issue("cal", {"IP:127.0.0.1"});
    for (int redirects : {3, 4}) {
        // The answers must name the server's own port, which is known only once the server exists.
        // The handler therefore shares this number, and it has to be filled in before the first
        // fetch.
        std::shared_ptr<uint16_t> port = std::make_shared<uint16_t>(0);
        CalendarServer server(
            [port, redirects](const std::string& line) {
                int hop = line[5] - '0';  // "GET /<hop>..."
                // With 3 redirects, hops 0, 1 and 2 send the client on and hop 3 serves the
                // calendar. With 4, hop 3 redirects as well, to a hop 4 that the client must not
                // request.
                if (hop < redirects)
                    return http_answer(301, "", "Location: https://127.0.0.1:" + std::to_string(*port) + "/" +
                                                    std::to_string(hop + 1) + "/next\r\n");
                return http_answer(200, coming_week());
            },
            test::RawServerOptions::secure(cert));
        *port = server.port();
        auto got = fetch("https://" + server.base() + "/0/private", trust.source());
        if (redirects == 3) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->size(), 2u);
            EXPECT_EQ(server.request_lines().size(), 4u);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), server.base() + " couldn't be read: the address sent it on too many times");
            // The same four requests as in the good case: the fourth redirect is received but not
            // followed, so no fifth request arrives.
            EXPECT_EQ(server.request_lines().size(), 4u);
        }
    }
}

TEST(CalendarFetch, SilentServerFailsAfterSixteenSeconds) {
    CalendarServer server([](const std::string&) { return std::string(); });
    auto began = steady_clock::now();
    auto got = fetch("http://" + server.base() + "/slow.ics");
    auto took = steady_clock::now() - began;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), server.base() + " couldn't be read: the address did not answer within 16 seconds");
    // The lower bound shows that the limit itself ended the read, not an earlier failure. The
    // upper one leaves four seconds for a slow machine.
    EXPECT_GE(took, 16s);
    EXPECT_LT(took, 20s);
}

// The Bench's add: the address checked, the calendar read before it is kept,
// the limit tested only after the read, and the file saved first.
TEST(CalendarAddRequest, ReadsThenKeeps) {
    CalendarServer server([](const std::string&) { return http_answer(200, coming_week()); });
    TempDir dir;
    auto handle = calendar_new();
    calendar_start(*handle, dir.path() / "calendars.json");
    auto add = [&](const std::string& url, Json name = "Work") {
        return run_for_result(calendar_add_request(handle, Json{{"t", "calendar_add"}, {"url", url}, {"name", name}}));
    };
    auto refused = add("ftp://x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Paste your calendar's private address: it starts with https:// or webcal://.");
    const std::string local = "http://" + server.base() + "/cal.ics";
    // Without this variable the loopback address is refused, and the empty request list shows that
    // the refusal comes before any connection. Once it is set below, the same address is accepted.
    unsetenv("MORVIK_DECK_RIG_CALENDAR");
    EXPECT_FALSE(add(local));
    EXPECT_TRUE(server.request_lines().empty());

    setenv("MORVIK_DECK_RIG_CALENDAR", "1", 1);
    // The name 7 is not a string, so the calendar is kept under the name "My calendar" instead of
    // the request being refused.
    auto kept = add(local, Json(7));
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ((*kept)["list"][0], Json::parse(R"({"name":"My calendar","ok":true,"said":"Next: Standup, in 5 min","site":")" +
                                              server.base() + R"("})"));
    // The meetings are there as soon as the add returns, with no pass of the calendar task in
    // between.
    EXPECT_EQ(calendar_events(*handle).size(), 2u);
    // One calendar is already kept, so seven more make eight. They all use the same address, which
    // shows that duplicates are kept as separate calendars and count towards the limit.
    for (int i = 1; i < 8; ++i) ASSERT_TRUE(add(local));
    std::size_t reads = server.request_lines().size();
    auto ninth = add(local);
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error().message(), "Morvik Deck keeps up to 8 calendars.");
    EXPECT_EQ(server.request_lines().size(), reads + 1);  // read first, refused after

    // A save that fails changes nothing.
    calendar_forget(*handle, *state_handle_new());
    // A regular file stands where the path needs a directory, so the save below cannot succeed,
    // whatever rights the test runs with.
    ASSERT_TRUE(write_whole_file(dir.path() / "blocked", "x"));
    calendar_start(*handle, dir.path() / "blocked" / "calendars.json");
    EXPECT_FALSE(add(local));
    // The read itself could succeed, as the server still answers. Finding neither feed nor events
    // shows that nothing is kept in memory when the file can't be written.
    EXPECT_FALSE(calendar_has_feeds(*handle));
    EXPECT_TRUE(calendar_events(*handle).empty());
    unsetenv("MORVIK_DECK_RIG_CALENDAR");
}

// The task over a hub whose deck mentions "cal." (or not), with short paces.
struct TaskRig {
    // The hub and the rig share this one handle, so a test can change feeds or cache here and the
    // next pass sees it.
    std::shared_ptr<CalendarHandle> handle = calendar_new();
    HubHandle hub;
    // Carries the time of the last read from one pass to the next. Resetting last_read makes the
    // next pass due at once.
    CalendarTaskClock clock;
    // An hour outlasts a test, so a second pass reads nothing unless the test resets the clock.
    CalendarPace pace{10ms, 1h, 1h};

    explicit TaskRig(std::string_view label) : hub(hub_with_deck(deck_of(label))) { hub->calendar = handle; }
    void pass() { run_async(calendar_pass(handle, hub, clock, pace)); }
};

TEST(CalendarTask, ReadsLogsAndPublishes) {
    CalendarServer good([](const std::string&) { return http_answer(200, coming_week()); });
    CalendarServer bad([](const std::string&) { return http_answer(500, "oops"); });
    TaskRig rig("{cal.next.title}");
    // The feeds are set directly, which skips the address check, the first read and the save that
    // an add goes through.
    rig.handle->feeds = {{"Work", "http://" + good.base() + "/w.ics"},
                         {"Home", "http://" + bad.base() + "/private/TOKEN123?key=SECRET"}};
    LogCapture log;
    rig.pass();
    // Only the failing feed writes a line, made of its name, its host and port and the error,
    // without the path or the key from its address.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[calendar] Home (" + bad.base() + "): " + bad.base() +
                                                    " answered 500. Check the calendar's private address."});
    EXPECT_EQ(state_key(*rig.hub, "cal.next.title"), "Standup");
    EXPECT_EQ(state_key(*rig.hub, "cal.next.soon"), true);
    EXPECT_EQ(state_key(*rig.hub, "cal.2.title"), "Review");
    EXPECT_EQ(state_key(*rig.hub, "cal.2.has_link"), true);
    Json reply = calendar_reply(*rig.handle);
    EXPECT_EQ(reply["list"][1]["ok"], false);

    // Not due again within the read period: no request, no line.
    rig.pass();
    // The count covers both passes: one request from the first and none from the second.
    EXPECT_EQ(good.request_lines().size(), 1u);
    EXPECT_EQ(log.lines().size(), 1u);

    // A feed removed: its cache entry goes at the next read.
    rig.handle->feeds.pop_back();
    rig.clock.last_read.reset();
    rig.pass();
    EXPECT_EQ(rig.handle->cache.size(), 1u);
}

// A calendar that answers past the 20 MiB read: the meetings it showed stay
// and one line says so with both sizes, each time it answers alike.
TEST(CalendarTask, AnAnswerPastTheLimitKeepsTheMeetingsShown) {
    // Atomic because the test flips it while the server's handler may be reading it.
    std::atomic<bool> big{false};
    const std::string week = coming_week();
    CalendarServer server([&](const std::string&) {
        if (!big) return http_answer(200, week);
        // Newlines pad the body to exactly one byte over the limit. The calendar at its front is
        // the same one that was read before, so size is the only thing that can make this answer
        // fail.
        return http_answer(200, week + std::string(kCalendarAnswerMax + 1 - week.size(), '\n'));
    });
    TaskRig rig("{cal.next.title}");
    rig.handle->feeds = {{"Work", "http://" + server.base() + "/w.ics"}};
    rig.pass();
    ASSERT_EQ(state_key(*rig.hub, "cal.next.title"), "Standup");

    big = true;
    // Capturing starts after the good pass, so the log holds only what the two oversized answers
    // cause.
    LogCapture log;
    for (int i = 0; i < 2; ++i) {
        rig.clock.last_read.reset();
        rig.pass();
    }
    // One good read and two oversized ones make three requests, yet there is a single log line:
    // the same failure repeated is not logged again.
    EXPECT_EQ(server.request_lines().size(), 3u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("[calendar] Work (" + server.base() + "): " + server.base() +
                                           " couldn't be read: the answer was 20,971,"))
        << log.lines()[0];
    EXPECT_TRUE(log.lines()[0].ends_with(" bytes (20.0 MiB), more than the 20,971,520 bytes (20 MiB) Morvik Deck "
                                         "reads, so the meetings shown stay as they were"))
        << log.lines()[0];
    // The cache still holds both meetings, so a failed read replaces neither the events nor the
    // published keys.
    EXPECT_EQ(calendar_events(*rig.handle).size(), 2u);
    EXPECT_EQ(state_key(*rig.hub, "cal.next.title"), "Standup");
}

TEST(CalendarTask, ReadsOnlyWhenWantedButPublishesTheCache) {
    CalendarServer good([](const std::string&) { return http_answer(200, coming_week()); });
    TaskRig rig("plain label");
    rig.handle->feeds = {{"Work", "http://" + good.base() + "/w.ics"}};
    CalTime now = test::now_seconds();
    // The cache is keyed by the feed's address. The title differs from those the server would
    // send, so the published key shows which source it came from.
    rig.handle->cache["http://" + good.base() + "/w.ics"] =
        std::vector<CalendarEvent>{{"Cached", std::nullopt, now + 1h, now + 2h}};
    rig.pass();
    EXPECT_TRUE(good.request_lines().empty());
    EXPECT_EQ(state_key(*rig.hub, "cal.next.title"), "Cached");

    // With no calendar kept nothing is read or published: the keys stay.
    rig.handle->feeds.clear();
    rig.hub->state->with([](StateTree& t) { state_publish(t, "cal.next.title", "Kept"); });
    // A fresh clock rules out timing as the reason that nothing happens. The cache still holds
    // "Cached", so the key would change if the pass published without a feed.
    rig.clock = {};
    rig.pass();
    EXPECT_EQ(state_key(*rig.hub, "cal.next.title"), "Kept");
}

// A calendar of thousands of rules that each repeat every second from 1970:
// read on the calendar's own thread within the whole calendar's bound, while
// the run time's thread goes on answering, and the status says it was cut.
TEST(CalendarTask, AHostileCalendarIsReadOffTheRunTimeWithinItsBound) {
    std::string events;
    // Each rule has its own UID, so none replaces another. Two billion seconds from 1970 reach
    // into 2033, so every rule covers the present, but stepping there one second at a time takes
    // over 1.7 billion steps for each of the 3000.
    for (int i = 0; i < 3000; ++i)
        events += "BEGIN:VEVENT\r\nUID:h" + std::to_string(i) +
                  "\r\nDTSTART:19700101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=2000000000\r\nSUMMARY:Tick\r\nEND:VEVENT\r\n";
    const std::string text = ics_calendar(events);
    CalendarServer server([&](const std::string&) { return http_answer(200, text); });
    TaskRig rig("{cal.next.title}");
    rig.handle->feeds = {{"Flood", "http://" + server.base() + "/f.ics"}};
    LogCapture log;

    // One thread runs both the read and a 10 ms beat: the beat's worst gap
    // shows whether the read ever held the thread.
    boost::asio::io_context io;
    std::atomic<bool> done{false};
    steady_clock::duration worst{};
    auto began = steady_clock::now();
    boost::asio::co_spawn(io, calendar_pass(rig.handle, rig.hub, rig.clock, rig.pace),
                          [&](std::exception_ptr) { done = true; });
    boost::asio::steady_timer beat(io);
    // Each beat passes its time on to the following one by value. The handlers refer to this
    // function, the timer and the results by reference, so all of them must outlive io.run().
    std::function<void(steady_clock::time_point)> next = [&](steady_clock::time_point last) {
        // Once the pass is done the timer is not armed again. That leaves the context without
        // work, which is what lets io.run() return.
        if (done) return;
        beat.expires_after(10ms);
        beat.async_wait([&, last](const boost::system::error_code&) {
            auto at = steady_clock::now();
            // The gap includes the 10 ms wait itself, so a free thread gives a little over 10 ms,
            // and a blocked one adds the time it was held.
            worst = std::max(worst, at - last);
            next(at);
        });
    };
    next(steady_clock::now());
    io.run();
    auto took = steady_clock::now() - began;

    EXPECT_TRUE(done);
    EXPECT_LT(worst, 500ms);
    // Taking at least the full read time proves that the calendar really ran into its bound. The
    // five extra seconds cover the request and everything else around it.
    EXPECT_GE(took, kCalendarReadTime);
    EXPECT_LT(took, kCalendarReadTime + 5s);
    Json reply = calendar_reply(*rig.handle);
    // A calendar cut short still counts as read: ok stays true, and the cut is told in the status
    // text and in one log line.
    EXPECT_EQ(reply["list"][0]["ok"], true);
    EXPECT_EQ(reply["list"][0]["said"], "No meetings in the next week. " + std::string(kCalendarCutText));
    EXPECT_EQ(log.matching("[calendar] Flood (" + server.base() + "): " + std::string(kCalendarCutText)).size(), 1u);
}

}  // namespace
}  // namespace morvik
