// The "cal." keys and "cal.join": the selection of meetings, the slots, the
// soon and join windows at their real values, and the browser opened through
// the router with a stand-in xdg-open.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/blocking.hpp"
#include "core/fsutil.hpp"
#include "integrations/calendar/keys.hpp"
#include "integrations/calendar/verbs.hpp"
#include "pc/system.hpp"
#include "platform/linux_desktop.hpp"
#include "router/action_text.hpp"
#include "router/router.hpp"
#include "router/verb_table.hpp"
#include "support/hub_rig.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using calendar::Feed;

// Published times are in local time, so a test that expects "10:00 AM" needs a fixed zone. Declare
// one before the first call that formats a time. The destructor puts the earlier zone back for the
// tests that follow.
struct UtcZone {
    UtcZone() {
        // The value is copied into a string because the pointer from getenv may no longer be valid
        // after setenv.
        if (const char* old = std::getenv("TZ")) before = old;
        setenv("TZ", "UTC", 1);
    }
    ~UtcZone() {
        if (before.empty()) unsetenv("TZ");
        else setenv("TZ", before.c_str(), 1);
    }
    std::string before;
};

// Midnight of a fixed day. Most tests here pass their own "now" counted from it, so their results
// don't depend on when they run.
const CalTime kDay = CalTime(sys_days(2025y / March / 4));

CalendarEvent meeting(std::string title, CalTime start, minutes length = 60min,
                      std::optional<std::string> link = std::nullopt) {
    return CalendarEvent{std::move(title), std::move(link), start, start + length};
}

// A missing key comes back as a marker text, so it can't be mistaken for a key that was published
// as null or as an empty string.
Json key(StateTree& t, const std::string& k) {
    const Json* v = state_get(t, k);
    return v ? *v : Json("<absent>");
}

TEST(CalendarKeys, UnderWayMeetingThenLaterOnes) {
    UtcZone utc;
    std::vector<CalendarEvent> events = {
        meeting("Standup", kDay + 10h, 60min, "https://zoom.us/j/1"),
        meeting("Overlap", kDay + 10h + 15min, 60min),  // also under way: not selected
        meeting("Review", kDay + 10h + 45min),
        meeting("Lunch", kDay + 12h),
    };
    const auto now = kDay + 10h + 30min;
    auto selection = calendar_upcoming(events, now);
    // At 10:30 both Standup and Overlap are under way, and only the first is taken. Review and
    // Lunch, which start later, fill the next two places.
    ASSERT_EQ(selection.size(), 3u);
    StateTree t = state_new();
    calendar_publish(t, selection, now);
    EXPECT_EQ(key(t, "cal.next.title"), "Standup");
    EXPECT_EQ(key(t, "cal.next.in"), "Now");
    EXPECT_EQ(key(t, "cal.next.time"), "10:00 AM");
    EXPECT_EQ(key(t, "cal.next.minutes"), Json(0u));
    EXPECT_EQ(key(t, "cal.next.now"), true);
    EXPECT_EQ(key(t, "cal.next.soon"), true);
    EXPECT_EQ(key(t, "cal.next.has_link"), true);
    EXPECT_EQ(key(t, "cal.1.title"), "Standup");
    EXPECT_EQ(key(t, "cal.2.title"), "Review");
    // Review starts at 10:45, 15 minutes after the chosen time.
    EXPECT_EQ(key(t, "cal.2.in"), "in 15 min");
    EXPECT_EQ(key(t, "cal.2.now"), false);
    EXPECT_EQ(key(t, "cal.3.title"), "Lunch");
    // Slots beyond the selection are written as blanks and false values, not left out, so a
    // meeting shown there earlier can't linger.
    for (int n = 4; n <= 8; ++n) {
        std::string slot = "cal." + std::to_string(n);
        EXPECT_EQ(key(t, slot + ".title"), "");
        EXPECT_EQ(key(t, slot + ".time"), "");
        EXPECT_EQ(key(t, slot + ".in"), "");
        EXPECT_EQ(key(t, slot + ".now"), false);
        EXPECT_EQ(key(t, slot + ".has_link"), false);
    }
}

TEST(CalendarKeys, SoonIsFiveMinutes) {
    UtcZone utc;
    std::vector<CalendarEvent> events = {meeting("Sync", kDay + 9h)};
    StateTree t = state_new();
    // Minutes round up: 4 min 59 s gives 5 and counts as soon, while 5 min 1 s below gives 6 and
    // does not.
    auto now = kDay + 9h - 4min - 59s;
    calendar_publish(t, calendar_upcoming(events, now), now);
    EXPECT_EQ(key(t, "cal.next.soon"), true);
    EXPECT_EQ(key(t, "cal.next.minutes"), Json(5u));
    EXPECT_EQ(key(t, "cal.next.in"), "in 5 min");
    now = kDay + 9h - 5min - 1s;
    calendar_publish(t, calendar_upcoming(events, now), now);
    EXPECT_EQ(key(t, "cal.next.soon"), false);
    EXPECT_EQ(key(t, "cal.next.minutes"), Json(6u));
}

TEST(CalendarKeys, NoMeetings) {
    StateTree t = state_new();
    calendar_publish(t, {}, system_clock::now());
    EXPECT_EQ(key(t, "cal.next.title"), "No meetings");
    EXPECT_EQ(key(t, "cal.next.in"), "No meetings");
    EXPECT_EQ(key(t, "cal.next.time"), "");
    // Null, not 0, because 0 is what a meeting under way publishes.
    EXPECT_EQ(key(t, "cal.next.minutes"), Json());
    EXPECT_EQ(key(t, "cal.next.soon"), false);
    EXPECT_EQ(key(t, "cal.8.title"), "");
}

TEST(CalendarVerbCheck, Settings) {
    struct Case {
        const char* id;
        const char* settings;
        std::optional<std::string> error;
    };
    const std::string range = "a calendar shows meetings 1 to 8";
    // A null n is accepted just like a missing one. The number must be stored as an integer: 2.0
    // is refused although its value is whole, and so is the text "2".
    const Case cases[] = {
        {"cal.join", "{}", std::nullopt},          {"cal.join", R"({"n":null})", std::nullopt},
        {"cal.join", R"({"n":1})", std::nullopt},  {"cal.join", R"({"n":8})", std::nullopt},
        {"cal.join", R"({"n":9})", range},         {"cal.join", R"({"n":0})", range},
        {"cal.join", R"({"n":-1})", range},        {"cal.join", R"({"n":2.0})", range},
        {"cal.join", R"({"n":1.5})", range},       {"cal.join", R"({"n":"2"})", range},
        {"cal.leave", "{}", "'cal.leave' is not one of the calendar's actions here"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calendar_verb_check(c.id, Json::parse(c.settings)), c.error) << c.id << " " << c.settings;
}

// Stands in for the browser by recording each address and reporting success. The opener holds a
// pointer to this object, so the object must outlive the join. The opener must too, because a
// coroutine lambda reads its captures from the lambda itself.
struct Opened {
    std::vector<std::string> links;
    WebPageOpener opener() {
        return [this](std::string address) -> boost::asio::awaitable<Status> {
            links.push_back(std::move(address));
            co_return Status{};
        };
    }
};

// The time is passed in, so each case can place itself to the second around the edges of the join
// window.
Status join(std::shared_ptr<CalendarHandle> h, Json settings, Opened& opened, system_clock::time_point now) {
    return run_for_result(calendar_join(std::move(h), std::move(settings), opened.opener(), now));
}

TEST(CalendarJoin, WindowTextsAndLinks) {
    UtcZone utc;
    auto h = calendar_new();
    Opened opened;
    auto no_calendar = join(h, Json::object(), opened, kDay);
    ASSERT_FALSE(no_calendar);
    EXPECT_EQ(no_calendar.error().message(), "Add your calendar in Morvik Deck on your PC first.");

    h->feeds = {Feed{"Work", "https://w.example/c"}};
    // A feed that was read and holds no meetings gets a different answer from having no calendar
    // at all.
    h->cache["https://w.example/c"] = std::vector<CalendarEvent>{};
    EXPECT_EQ(join(h, Json::object(), opened, kDay).error().message(),
              "No meeting is on your calendar for the next week.");

    // One character over the 60 that a message shows, so the text is cut to 60 and three dots
    // follow.
    const std::string long_title(61, 'x');
    h->cache["https://w.example/c"] = std::vector<CalendarEvent>{
        meeting("Design review", kDay + 9h + 5min, 30min, "https://meet.google.com/abc-defg-hij"),
        meeting(long_title, kDay + 11h), meeting("Retro", kDay + 13h)};
    struct Case {
        system_clock::time_point now;
        const char* settings;
        std::optional<std::string> error;
    };
    // Design review starts at 9:05, so joining opens at 8:50:00 exactly and 8:49:59 is still too
    // early. At 10:50 it is over, and the long title, ten minutes away, is next but has no link.
    // At 12:00 at most two meetings are left, so there is no third.
    const Case cases[] = {
        {kDay + 9h + 5min - 16min, "{}", "Your next meeting, Design review, is 9:05 AM."},
        {kDay + 9h + 5min - 15min - 1s, "{}", "Your next meeting, Design review, is 9:05 AM."},
        {kDay + 9h + 5min - 15min, "{}", std::nullopt},
        {kDay + 9h + 20min, "{}", std::nullopt},  // under way: still joined
        {kDay + 9h, R"({"n":3})", "Retro is 1:00 PM."},
        {kDay + 10h + 50min, "{}", long_title.substr(0, 60) + "... has no meeting link."},
        {kDay + 12h, R"({"n":3})", "Nothing else is on your calendar this week."},
        {kDay + 9h, R"({"n":9})", "a calendar shows meetings 1 to 8"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so a link opened by an earlier one can't satisfy or spoil the
        // checks below.
        opened.links.clear();
        auto r = join(h, Json::parse(c.settings), opened, c.now);
        if (c.error) {
            ASSERT_FALSE(r) << c.settings;
            EXPECT_EQ(r.error().message(), *c.error);
            EXPECT_TRUE(opened.links.empty());
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(opened.links, std::vector<std::string>{"https://meet.google.com/abc-defg-hij"});
        }
    }
    // Exactly 60 characters stay whole; the cut begins at 61.
    EXPECT_EQ(calendar_title_short(std::string(60, 'y')), std::string(60, 'y'));
}

// Through the router and the PC's browser opener, with a stand-in xdg-open
// on PATH that records its one argument.
TEST(CalendarJoin, RouterOpensTheLinkWithXdgOpen) {
    TempDir dir;
    auto record = dir.path() / "opened.txt";
    auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    {
        std::ofstream script(bin / "xdg-open");
        // Writes the number of arguments and then the first one. A link split or changed on its
        // way through a shell would show up in the record.
        script << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record.string() << "'\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The script's directory goes first, so its xdg-open is found ahead of one installed on the
    // machine.
    setenv("PATH", (bin.string() + ":" + path_before).c_str(), 1);

    verb_families_install();
    boost::asio::io_context ioc;
    auto [hub, commands] = hub_with_engine_queue(ioc.get_executor());
    hub->calendar = calendar_new();
    auto deps = std::make_shared<PcDeps>();
    deps->desktop.processes = linux_processes();
    hub->pc = std::make_shared<const PcRuntime>(PcRuntime{deps, blocking_pool_new(2), {}});
    hub->calendar->feeds = {Feed{"Work", "https://w.example/c"}};
    // The router call takes no time of its own, so the real clock applies here. Ten minutes ahead
    // lies well inside the 15-minute join window.
    auto soon = floor<seconds>(system_clock::now()) + 10min;
    hub->calendar->cache["https://w.example/c"] =
        std::vector<CalendarEvent>{meeting("Call", soon, 30min, "https://acme.zoom.us/j/42?pwd=a;b")};

    std::optional<VerbResult> result;
    // Runs on the same context whose executor was given to the hub's queue.
    run_async(ioc, store_result(run_integration_verb(hub, "cal.join", Json::object()), &result));
    setenv("PATH", path_before.c_str(), 1);
    ASSERT_TRUE(result && *result) << (result && !*result ? result->error().display() : "");
    // The leading 1 shows that the link arrived as a single argument, with its "?", "=" and ";"
    // untouched.
    EXPECT_EQ(read_file(record).value_or(""), "1|https://acme.zoom.us/j/42?pwd=a;b\n");
    // The general settings check reaches the calendar's own rule and returns the same text.
    EXPECT_EQ(check_action_settings("cal.join", Json{{"n", 0}}), "a calendar shows meetings 1 to 8");
}

}  // namespace
}  // namespace morvik
