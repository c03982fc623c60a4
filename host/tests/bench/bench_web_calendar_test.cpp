// The web value try and the calendar requests through the dispatcher, against
// a loopback web server and a calendar file in a temporary data folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bench/dispatch.hpp"
#include "hub/hub.hpp"
#include "integrations/calendar/settings.hpp"
#include "support/peers/calendar_feed.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Json calendar_ask(const HubHandle& hub, Json request) { return run_for_result(request_dispatch(hub, std::move(request))); }
Json calendar_error(std::string_view text) { return Json{{"t", "error"}, {"error", text}}; }

TEST(BenchWebTry, ValuesErrorsAndRefusedAddresses) {
    // The blank after the path is part of the match, so only exactly /temp gets the value; a
    // longer path such as /temperature would get the 404.
    CalendarServer server([](const std::string& line) {
        if (line.starts_with("GET /temp ")) return http_answer(200, R"({"temp":{"c":21.5}})");
        return http_answer(404, "");
    });
    auto hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
    const std::string base = "http://" + server.base();
    struct Case {
        Json request;
        Json reply;
    };
    // Replies are compared whole. Blanks around the address and path are trimmed, a number comes
    // back both as text and as "num", and an address that is not a string gets the same error as a
    // wrong scheme. Errors here still carry "t": "web_try".
    const std::vector<Case> cases = {
        {{{"url", " " + base + "/temp "}, {"path", " temp.c "}, {"kind", "number"}},
         {{"t", "web_try"}, {"value", "21.5"}, {"num", 21.5}}},
        {{{"url", base + "/gone"}, {"path", "temp.c"}},
         {{"t", "web_try"}, {"error", "The address answered with an error (404)."}}},
        {{{"url", "ftp://x"}}, {{"t", "web_try"}, {"error", "Type a web address that starts with https:// or http://."}}},
        {{{"url", 5}}, {{"t", "web_try"}, {"error", "Type a web address that starts with https:// or http://."}}},
    };
    for (const Case& c : cases) {
        Json request = c.request;
        request["t"] = "web_try";
        EXPECT_EQ(calendar_ask(hub, request), c.reply) << request;
    }
}

TEST(BenchCalendar, AddRemoveAndOpen) {
    // Taken once, so the feed gives the same event times at each fetch. The start is 299 seconds
    // ahead, which the view must call 5 min, not 4.
    CalTime now = now_seconds();
    CalendarServer server([now](const std::string&) {
        return http_answer(200, ics_calendar(ics_event("Standup", now + 4min + 59s, now + 1h)));
    });
    TempDir dir;
    auto hub = hub_with_tables(state_handle_new(), EngineContext{}, dir.path(), false);
    // Stops the test here if the hub has no calendar, since the next line dereferences it.
    ASSERT_TRUE(hub->calendar);
    calendar_start(*hub->calendar, dir.path() / "calendars.json");
    setenv("MORVIK_DECK_RIG_CALENDAR", "1", 1);

    EXPECT_EQ(calendar_ask(hub, {{"t", "calendar_get"}})["list"], Json::array());
    EXPECT_EQ(calendar_ask(hub, {{"t", "calendar_add"}, {"url", "ftp://x"}}),
              calendar_error("Paste your calendar's private address: it starts with https:// or webcal://."));
    const std::string feed = "http://" + server.base() + "/cal.ics";
    Json view = calendar_ask(hub, {{"t", "calendar_add"}, {"name", " Work "}, {"url", feed}});
    ASSERT_EQ(view["list"].size(), 1u) << view;
    EXPECT_EQ(view["list"][0]["name"], "Work");
    EXPECT_EQ(view["list"][0]["said"], "Next: Standup, in 5 min");
    EXPECT_TRUE(fs::exists(dir.path() / "calendars.json"));
    EXPECT_EQ(view.dump().find("cal.ics"), std::string::npos);  // the private address is never shown
    // Seven more make eight, the limit. The same address is taken again each time, and a missing
    // name is no error.
    for (int i = 1; i < 8; ++i) ASSERT_EQ(calendar_ask(hub, {{"t", "calendar_add"}, {"url", feed}})["t"], view["t"]);
    EXPECT_EQ(calendar_ask(hub, {{"t", "calendar_add"}, {"url", feed}}), calendar_error("Morvik Deck keeps up to 8 calendars."));
    unsetenv("MORVIK_DECK_RIG_CALENDAR");

    // With eight calendars the valid indexes are 0 to 7, so 8 is the first one past the end. The
    // null entry stands for a request with no index at all.
    for (Json index : {Json(8), Json(-1), Json(1.5), Json("0"), Json()}) {
        Json request = {{"t", "calendar_remove"}};
        if (!index.is_null()) request["index"] = index;
        EXPECT_EQ(calendar_ask(hub, request), calendar_error("That calendar is already gone.")) << index;
    }
    // Eight less one is seven, which also shows that none of the refused requests above removed
    // anything.
    EXPECT_EQ(calendar_ask(hub, {{"t", "calendar_remove"}, {"index", 0}})["list"].size(), 7u);

    // "Google" with a capital is refused although the message spells it so. The null entry again
    // leaves the key out.
    for (Json site : {Json("Google"), Json("yahoo"), Json(1), Json()}) {
        Json request = {{"t", "calendar_open"}};
        if (!site.is_null()) request["site"] = site;
        EXPECT_EQ(calendar_ask(hub, request), calendar_error("Choose Google, Outlook or iCloud.")) << site;
    }
}

}  // namespace
