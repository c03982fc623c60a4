// Calendars and web values on the real host: calendars kept in the data
// folder are read at start (the file sealed on the way), a calendar that
// fails is logged without its private address, a secure one is read through
// a redirect with the test authority trusted by SSL_CERT_FILE, the deck's
// keys show the next meeting, a press of "cal.join" opens its link through xdg-open (a stand-in
// on PATH records its one argument), and a web value reaches its key with no
// query string in any log line.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "support/fake_engine.hpp"
#include "support/peers/calendar_feed.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/test_tls.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;

namespace {

std::string calendar_deck_text(const std::string& json_base) {
    return R"({"schema":2,"name":"D","web_values":[{"id":"wv_temp","url":")" + json_base +
           R"(/json?key=SECRET","path":"temp.c","every":10}],
 "pages":[{"page_id":"main","name":"Main","kind":"custom","tiles":[
  {"id":"next","cells":{"up":[0,0,1,1]},"kind":"button","label_from":"cal.next.title"},
  {"id":"temp","cells":{"up":[1,0,1,1]},"kind":"button","label_from":"web.wv_temp"},
  {"id":"join","cells":{"up":[2,0,1,1]},"kind":"button","triggers":{"down":[{"action":"cal.join"}]}}]}]})";
}

// The host's keys under `prefix` as the state command prints them ("key =
// value" lines), once they hold `part` (or as they are after five seconds).
std::string state_once(uint16_t port, const std::string& prefix, const std::string& part) {
    std::string text;
    for (int i = 0; i < 50; ++i) {
        auto r = run_process({surface_bin(), "state", prefix, "--host", "127.0.0.1:" + std::to_string(port)});
        text = r.out + r.err;
        if (text.find(part) != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    return text;
}

TEST(CalendarE2e, StartReadPublishJoinAndWebValues) {
    TempDir tmp;
    FakeEngine engine;
    CalTime now = now_seconds();
    CalendarServer good([now](const std::string& line) {
        if (line.starts_with("GET /json")) return http_answer(200, R"({"temp":{"c":21.5}})");
        return http_answer(200, ics_calendar(ics_event("Design review", now + 10min, now + 40min,
                                                       "DESCRIPTION:Join: <https://acme.zoom.us/j/42?pwd=x>.\r\n")));
    });
    CalendarServer bad([](const std::string&) { return http_answer(500, "oops"); });
    // A secure calendar behind one redirect, trusted through SSL_CERT_FILE.
    TestAuthority ca(tmp.path());
    auto port = std::make_shared<uint16_t>(0);
    CalendarServer secure(
        [now, port](const std::string& line) {
            if (line.starts_with("GET /moved"))
                return http_answer(301, "", "Location: https://127.0.0.1:" + std::to_string(*port) + "/cal.ics\r\n");
            return http_answer(200, ics_calendar(ics_event("Secure sync", now + 3h, now + 4h)));
        },
        RawServerOptions::secure(ca.issue("cal", {"IP:127.0.0.1"})));
    *port = secure.port();
    std::filesystem::create_directories(tmp.path() / "data");
    const std::string bad_url = "http://" + bad.base() + "/private/TOKEN123/basic.ics?key=SECRET";
    std::ofstream(tmp.path() / "data" / "calendars.json")
        << R"([{"name":"Work","url":"http://)" + good.base() + R"(/cal.ics"},{"name":"Home","url":")" + bad_url +
               R"("},{"name":"Secure","url":"https://)" + secure.base() + R"(/moved"}])";

    auto bin = tmp.path() / "bin";
    std::filesystem::create_directories(bin);
    auto record = tmp.path() / "opened.txt";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record.string() << "'\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");

    auto host = host_start(tmp.path(), engine.url(), calendar_deck_text("http://" + good.base()),
                           {"PATH=" + bin.string() + ":" + (path ? path : ""), "TZ=UTC",
                            "SSL_CERT_FILE=" + ca.ca_pem().string()});
    ASSERT_NE(host.port, 0) << host.process->err();
    const std::string failed = "[calendar] Home (" + bad.base() + "): " + bad.base() +
                               " answered 500. Check the calendar's private address.";
    ASSERT_TRUE(host.process->wait_for_err(failed)) << host.process->err();
    EXPECT_TRUE(host.process->err().find("[vault] calendars.json is encrypted now") != std::string::npos);
    EXPECT_TRUE(read_file(tmp.path() / "data" / "calendars.json").value_or("").starts_with("MKV1"));

    std::string cal = state_once(host.port, "cal.", "Design review");
    EXPECT_NE(cal.find("cal.next.title = \"Design review\""), std::string::npos) << cal;
    EXPECT_NE(cal.find("cal.next.in = \"in 10 min\""), std::string::npos) << cal;
    EXPECT_NE(cal.find("cal.2.title = \"Secure sync\""), std::string::npos) << cal;

    auto pressed = run_process({surface_bin(), "press", "join", "--host", "127.0.0.1:" + std::to_string(host.port)});
    EXPECT_EQ(pressed.status, 0) << pressed.out << pressed.err;
    for (int i = 0; i < 50 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read_file(record).value_or(""), "1|https://acme.zoom.us/j/42?pwd=x\n");

    std::string web = state_once(host.port, "web.", "21.5");
    EXPECT_NE(web.find("web.wv_temp = \"21.5\""), std::string::npos) << web;

    auto end = host.process->finish(1s);
    for (const char* secret : {"TOKEN123", "SECRET", "/private/"})
        EXPECT_EQ(end.err.find(secret), std::string::npos) << secret << "\n" << end.err;
}

}  // namespace
