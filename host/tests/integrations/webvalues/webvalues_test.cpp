// Web values: reading definitions, the address rule, pings, numbers in
// texts, the Bench's try, and the task against loopback servers: keys, the
// one failure line, the "nothing at" line at every miss, no query in a log.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "integrations/webvalues/client.hpp"
#include "support/deck_rig.hpp"
#include "support/log_capture.hpp"
#include "support/net_namespace.hpp"
#include "support/peers/calendar_feed.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using test::CalendarServer;
using test::http_answer;

// Rows with a value in every are valid definitions and give the interval expected after reading.
// Rows without one must be refused.
TEST(WebValueRead, Definitions) {
    struct Case {
        const char* element;
        std::optional<uint64_t> every;  // none: invalid
        bool ping = false;
    };
    // An interval outside the range is moved to its nearest end: 5 and 0 become 10, and 100000
    // becomes 86400. One that isn't a whole number from 0 up, such as 30.5, -5 or the text "20",
    // becomes 60, as does none at all. The kind is matched exactly, so "Ping" is an ordinary
    // fetch. An id needs "wv_" and something after it, has no capitals, and has a greatest length
    // that the two long rows lie on either side of.
    const Case cases[] = {
        {R"({"id":"wv_a","url":"https://x.example/","every":5})", 10},
        {R"({"id":"wv_a","url":"https://x.example/","every":0})", 10},
        {R"({"id":"wv_a","url":"https://x.example/","every":100000})", 86400},
        {R"({"id":"wv_a","url":"https://x.example/","every":30.5})", 60},
        {R"({"id":"wv_a","url":"https://x.example/","every":-5})", 60},
        {R"({"id":"wv_a","url":"https://x.example/","every":"20"})", 60},
        {R"({"id":"wv_a","url":"https://x.example/","every":20})", 20},
        {R"({"id":" wv_a ","url":" http://x.example/ ","kind":"ping"})", 60, true},
        {R"({"id":"wv_a","url":"https://x.example/","kind":"Ping"})", 60, false},
        {R"({"id":"wv_A","url":"https://x.example/"})", std::nullopt},
        {R"({"id":"wv_","url":"https://x.example/"})", std::nullopt},
        {R"({"id":"xx_abc","url":"https://x.example/"})", std::nullopt},
        {R"({"id":"wv_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","url":"https://x/"})", std::nullopt},
        {R"({"id":"wv_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","url":"https://x/"})", 60},
        {R"({"id":"wv_a","url":"ftp://x.example/"})", std::nullopt},
        {R"(["not an object"])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = web_value_read(Json::parse(c.element));
        // Stops at the first row that is accepted or refused wrongly, because the lines below read
        // both values.
        ASSERT_EQ(v.has_value(), c.every.has_value()) << c.element;
        if (!v) continue;
        EXPECT_EQ(v->every, *c.every) << c.element;
        EXPECT_EQ(v->ping, c.ping) << c.element;
    }
    // A path that is too long is cut to 200 characters, where an id that is too long makes the
    // whole definition invalid.
    auto cut = web_value_read(Json{{"id", "wv_p"}, {"url", "https://x/"}, {"path", std::string(250, 'p')}});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->path.size(), 200u);
}

TEST(WebValueUrl, Rule) {
    // The rule looks at the start, the characters and the length, and not at whether a host
    // follows.
    EXPECT_TRUE(web_value_url_ok("https://"));
    EXPECT_TRUE(web_value_url_ok("http://x.example/a?b=c"));
    // Letters outside ASCII pass. Spaces and control characters do not, and that includes DEL and
    // U+0085, which is also outside ASCII.
    EXPECT_TRUE(web_value_url_ok("https://x.example/caf\u00e9"));
    EXPECT_FALSE(web_value_url_ok("HTTPS://x.example/"));
    EXPECT_FALSE(web_value_url_ok("ftp://x.example/"));
    EXPECT_FALSE(web_value_url_ok("https://x.example/a b"));
    EXPECT_FALSE(web_value_url_ok("https://x.example/\u0085"));
    EXPECT_FALSE(web_value_url_ok("https://x.example/\x7f"));
    EXPECT_TRUE(web_value_url_ok("https://" + std::string(492, 'a')));
    EXPECT_FALSE(web_value_url_ok("https://" + std::string(493, 'a')));
}

TEST(WebValuePing, Targets) {
    struct Case {
        const char* address;
        // No value means that the address gives nothing to ping.
        std::optional<PingTarget> target;
    };
    // Without a port the scheme decides: 443 for https and 80 for http. The brackets around an
    // IPv6 address are taken off, and a query ends the port as a path does. A colon with no digits
    // after it, a letter among the digits, a port above 65535 and an open bracket all give no
    // target.
    const Case cases[] = {
        {"https://x.example/a", PingTarget{"x.example", 443}},
        {"http://x.example", PingTarget{"x.example", 80}},
        {"https://[::1]:8443/a", PingTarget{"::1", 8443}},
        {"https://[::1]/a", PingTarget{"::1", 443}},
        {"http://x.example:+81?q", PingTarget{"x.example", 81}},
        {"http://x.example:65535", PingTarget{"x.example", 65535}},
        {"http://x.example:65536", std::nullopt},
        {"http://x.example:", std::nullopt},
        {"http://x.example:8o", std::nullopt},
        {"https://[::1", std::nullopt},
        {"ftp://x.example", std::nullopt},
        {"x.example", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(web_value_ping_target(c.address), c.target) << c.address;
}

TEST(WebValueNumber, NumbersAndTexts) {
    struct Case {
        Json value;
        std::optional<double> number;
    };
    // In a text the first run of sign, digits and points is taken as a whole. "1.2.3" and "5-3"
    // therefore give nothing, and not their first part. The run ends before a letter, so "1e400"
    // gives 1 and can't overflow. The point in "No. 7" does not spoil the 7 after it. True, null
    // and lists are no numbers.
    const Case cases[] = {
        {21.5, 21.5},           {Json(7), 7.0},           {Json("Temp: 21.5 C"), 21.5},
        {Json("No. 7"), 7.0},   {Json("  42 km/h"), 42.0}, {Json("1.2.3"), std::nullopt},
        {Json("+-"), std::nullopt}, {Json("-3.5"), -3.5}, {Json("+4"), 4.0},
        {Json("none"), std::nullopt}, {Json(true), std::nullopt}, {Json(), std::nullopt},
        {Json::array({1}), std::nullopt}, {Json("5-3"), std::nullopt}, {Json("1e400"), 1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(web_value_is_number(c.value), c.number) << c.value;
}

TEST(WebValueLog, AddressesWithoutQueryOrUserinfo) {
    // The user, password, query and fragment go. The host, the port and the path stay, so the line
    // still tells which address is meant.
    EXPECT_EQ(web_address_for_log("https://u:p@api.example:8443/v1/temp?key=SECRET#f"),
              "https://api.example:8443/v1/temp");
    // The query is cut off even where it follows the host with no path between.
    EXPECT_EQ(web_address_for_log("http://api.example?key=SECRET"), "http://api.example");
}

// One body with each kind of value the tests need: nested numbers, a list, a boolean, a text of
// two lines and an empty object.
const char* kAnswer = R"({"temp":{"c":21.5},"data":{"items":[{"v":1.5},{"v":2}]},"on":true,"note":"line one\r\nline two","obj":{"a":{}}})";

// Runs one try to its end and returns the reply the Bench would get.
Json try_it(const std::string& url, const std::string& path, const std::string& kind = "") {
    return run_for_result(web_value_try(url, path, kind));
}

TEST(WebValueTry, Replies) {
    CalendarServer server([](const std::string& line) {
        if (line.starts_with("GET /json")) return http_answer(200, kAnswer);
        if (line.starts_with("GET /list")) return http_answer(200, "[1,2]");
        if (line.starts_with("GET /text")) return http_answer(200, "  hello there\nsecond");
        return http_answer(404, "no");
    });
    std::string base = "http://" + server.base();
    struct Case {
        std::string url, path;
        Json reply;
    };
    // Replies are compared whole, so an extra member fails too. A number in the path picks from a
    // list counting from 0, so items.1 is the second item. 2.0 is shown as "2", true as "On", and
    // a text by its first line without leading spaces. An object at the path counts as nothing
    // there, and a list as the whole answer has its own text.
    const Case cases[] = {
        {base + "/json", "temp.c", Json::parse(R"({"num":21.5,"t":"web_try","value":"21.5"})")},
        {base + "/json", "data.items.1.v", Json::parse(R"({"num":2.0,"t":"web_try","value":"2"})")},
        {base + "/json", "on", Json::parse(R"({"num":null,"t":"web_try","value":"On"})")},
        {base + "/json", "note", Json::parse(R"({"num":null,"t":"web_try","value":"line one"})")},
        {base + "/json", "obj.a", Json::parse(R"({"t":"web_try","error":"The answer has nothing at obj.a."})")},
        {base + "/json", "temp.f", Json::parse(R"({"t":"web_try","error":"The answer has nothing at temp.f."})")},
        {base + "/list", "", Json::parse(R"({"t":"web_try","error":"The address answered with a list of values. Say which one in Value at."})")},
        {base + "/text", "", Json::parse(R"({"num":null,"t":"web_try","value":"hello there"})")},
        {base + "/missing", "", Json::parse(R"({"t":"web_try","error":"The address answered with an error (404)."})")},
        {"ftp://x", "", Json::parse(R"({"t":"web_try","error":"Type a web address that starts with https:// or http://."})")},
        {"http://127.0.0.1:1/", "", Json::parse(R"({"t":"web_try","error":"The address didn't answer. Check it in a browser."})")},
    };
    for (const auto& c : cases) EXPECT_EQ(try_it(c.url, c.path), c.reply) << c.url << " " << c.path;
    // A path of 70 characters is quoted by its first 60 only, which keeps the message short.
    auto long_path = std::string(70, 'q');
    EXPECT_EQ(try_it(base + "/json", long_path)["error"], "The answer has nothing at " + long_path.substr(0, 60) + ".");

    // The time differs from run to run, so only its form is checked: a whole number, and the same
    // number with " ms" in the text.
    Json ping = try_it("http://" + server.base() + "/", "", "ping");
    EXPECT_TRUE(ping["num"].is_number_unsigned()) << ping;
    EXPECT_EQ(ping["value"], std::to_string(ping["num"].get<uint64_t>()) + " ms");
    EXPECT_EQ(try_it("http://127.0.0.1:1/", "", "ping")["error"], "The address didn't answer. Check it in a browser.");
}

// Makes one member of the deck's JSON. The comma at its end means that another member has to
// follow.
std::string deck_values(const std::string& defs) { return R"("web_values":)" + defs + ","; }

TEST(WebValuesTask, KeysLinesAndPace) {
    // The server's handler reads this while the test changes it, so it is atomic.
    std::atomic<bool> up{true};
    CalendarServer server([&up](const std::string& line) {
        if (!up) return http_answer(503, "down");
        if (line.starts_with("GET /json")) return http_answer(200, kAnswer);
        return http_answer(200, "plain words");
    });
    std::string base = "http://" + server.base();
    // One definition for each outcome: a value, a path with nothing there (the list has two items,
    // so index 2 is past its end), a dead address, a ping that works, one that doesn't, a value no
    // label mentions, and an id that breaks the rule and must not spoil the others.
    std::string defs = R"([{"id":"wv_temp","url":")" + base + R"(/json?key=SECRET","path":"temp.c","every":10},
        {"id":"wv_miss","url":")" + base + R"(/json","path":"data.items.2.v","every":10},
        {"id":"wv_down","url":"http://127.0.0.1:1/x?key=SECRET","every":10},
        {"id":"wv_ping","url":")" + base + R"(","kind":"ping","every":10},
        {"id":"wv_deadping","url":"http://127.0.0.1:1","kind":"ping","every":10},
        {"id":"wv_quiet","url":")" + base + R"(/json","path":"on"},
        {"id":"BAD","url":")" + base + R"("}])";
    // The labels decide what is fetched. The value wv_quiet is defined but left out of them.
    auto hub = hub_with_deck(deck_of("{web.wv_temp} {web.wv_miss} {web.wv_down} {web.wv_ping} {web.wv_deadping}",
                                     "[]", deck_values(defs)));
    LogCapture log;
    // Carries over from one pass to the next when each value was fetched and which failures have
    // been told. A new one for each pass would fetch and log everything again.
    auto memory = std::make_shared<WebValuesMemory>();
    run_async(web_values_pass(hub, memory));
    EXPECT_EQ(state_key(*hub, "web.wv_temp"), "21.5");
    EXPECT_EQ(state_key(*hub, "web.wv_temp.num"), 21.5);
    EXPECT_TRUE(state_key(*hub, "web.wv_ping.num").is_number_unsigned());
    // A ping that fails shows "--" with a null number and writes no log line, which is why the
    // failing definitions give two lines and not three.
    EXPECT_EQ(state_key(*hub, "web.wv_deadping"), "--");
    EXPECT_EQ(state_key(*hub, "web.wv_deadping.num"), Json());
    EXPECT_EQ(state_key(*hub, "web.wv_quiet"), Json());  // never mentioned, never fetched
    // The fetches run side by side, so their lines come in the order they end.
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    std::sort(lines.begin(), lines.end());
    EXPECT_TRUE(lines[0].starts_with("[web] wv_down: ")) << lines[0];
    EXPECT_EQ(lines[1], "[web] wv_miss: nothing at \"data.items.2.v\" in the answer");
    for (const auto& l : lines) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
    EXPECT_EQ(server.request_lines().size(), 2u);  // the ping sends nothing

    // Not due: nothing fetched, nothing logged.
    run_async(web_values_pass(hub, memory));
    EXPECT_EQ(server.request_lines().size(), 2u);
    EXPECT_EQ(log.lines().size(), 2u);

    // Due again: the miss and the failure alike are told once.
    memory->fetched_at.clear();
    run_async(web_values_pass(hub, memory));
    EXPECT_EQ(log.matching("nothing at").size(), 1u);
    EXPECT_EQ(log.matching("wv_down").size(), 1u);

    // A server that answers 503: one line; then back up clears it.
    up = false;
    memory->fetched_at.clear();
    run_async(web_values_pass(hub, memory));
    // The line names the new failure of wv_temp once. The second pass with the server still down
    // adds nothing.
    EXPECT_EQ(log.matching("wv_temp: the address answered 503").size(), 1u);
    EXPECT_EQ(state_key(*hub, "web.wv_temp"), "21.5");  // keys keep their values
    memory->fetched_at.clear();
    run_async(web_values_pass(hub, memory));
    EXPECT_EQ(log.matching("wv_temp: the address answered 503").size(), 1u);
    up = true;
    memory->fetched_at.clear();
    // A fetch that succeeds ends the failure, so when the server goes down again that is news and
    // gets a second line.
    run_async(web_values_pass(hub, memory));
    up = false;
    memory->fetched_at.clear();
    run_async(web_values_pass(hub, memory));
    EXPECT_EQ(log.matching("wv_temp: the address answered 503").size(), 2u);
}

// A silent address holds one place for its own time limit: the values beside
// it are fetched and shown meanwhile, and no more than four fetches run at once.
TEST(WebValuesTask, ASilentAddressDelaysNoOther) {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    // Every path but /good waits here until the test releases it, so the test decides how long the
    // silent addresses stay silent.
    CalendarServer server([&](const std::string& line) {
        if (line.starts_with("GET /good")) return http_answer(200, kAnswer);
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return released; });
        return http_answer(503, "late");
    });
    auto release = [&] {
        // The flag is changed under the lock that the waiting handlers check it with, so none of
        // them can miss the wake-up.
        std::lock_guard lk(mu);
        released = true;
        cv.notify_all();
    };
    const std::string base = "http://" + server.base();
    std::string defs = "[";
    std::string labels;
    // The good value stands behind one silent address and in front of five more. It has to be
    // shown while s0 still waits.
    for (const char* id : {"s0", "good", "s1", "s2", "s3", "s4", "s5"}) {
        defs += fmt::format(R"({}{{"id":"wv_{}","url":"{}/{}","path":"temp.c","every":10}})",
                            defs.size() > 1 ? "," : "", id, base, id);
        labels += fmt::format("{{web.wv_{}}} ", id);
    }
    defs += "]";
    auto hub = hub_with_deck(deck_of(labels, "[]", deck_values(defs)));
    auto memory = std::make_shared<WebValuesMemory>();
    LogCapture log;
    std::atomic<bool> pass_over{false};
    std::function<void()> release_fn = release;
    // The coroutine gets what it needs as parameters, which are copied into its frame. Captures
    // would belong to the lambda object, which is gone when the full expression ends. The pointers
    // lead to locals that outlive the run.
    run_async([](HubHandle hub, std::shared_ptr<WebValuesMemory> memory, const CalendarServer* server,
                 std::atomic<bool>* pass_over, std::function<void()>* release) -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // The pass runs beside this coroutine, so the keys can be watched while it is still at
        // work. The flag is set when the pass ends, with an exception or without.
        boost::asio::co_spawn(ex, web_values_pass(hub, memory), [pass_over](std::exception_ptr) { *pass_over = true; });
        // The good value shows while the first silent one is still waited for.
        for (int i = 0; i < 300 && state_key(*hub, "web.wv_good") != "21.5"; ++i) {
            auto tick = async_sleep(10ms);
            co_await std::move(tick);
        }
        EXPECT_EQ(state_key(*hub, "web.wv_good"), "21.5");
        // Four silent ones now hold every place; the other two wait for one.
        for (int i = 0; i < 300 && server->request_lines().size() < 5; ++i) {
            auto tick = async_sleep(10ms);
            co_await std::move(tick);
        }
        // Gives a fifth silent fetch the time to reach the server if the limit didn't hold.
        auto settle = async_sleep(200ms);
        co_await std::move(settle);
        EXPECT_EQ(server->request_lines().size(), 5u);
        {
            std::lock_guard lk(memory->mu);
            // Six values are being fetched but only four are at work: s0 to s5 are all marked, and
            // two of them wait for a place. The lock is let go before the next suspension and
            // before the release, as the pass needs it to finish.
            EXPECT_EQ(memory->at_work, kWebValuesAtOnce);
            EXPECT_EQ(memory->fetching.size(), 6u);
        }
        EXPECT_FALSE(*pass_over);
        (*release)();
        for (int i = 0; i < 500 && !*pass_over; ++i) {
            auto tick = async_sleep(10ms);
            co_await std::move(tick);
        }
        EXPECT_TRUE(*pass_over);
    }(hub, memory, &server, &pass_over, &release_fn));
    release();
    // The two that waited were fetched after the release, so all seven requests arrive and the six
    // silent ones each log their 503.
    EXPECT_EQ(server.request_lines().size(), 7u);
    EXPECT_EQ(log.matching("the address answered 503").size(), 6u);
    // Nothing may stay marked after the pass, or that value would count as being fetched and its
    // place as taken in later passes.
    EXPECT_TRUE(memory->fetching.empty());
    EXPECT_EQ(memory->at_work, 0u);
}

// The mark by which a test knows whether it runs inside the namespace. The outer and the inner
// test have to use the same one.
constexpr const char* kInside = "MORVIK_WEB_VALUES_NAMESPACE";

// Values whose host names the name server never answers come first in the
// list; a value at "localhost" after them (a name, found in the hosts file) is
// fetched and shown at once, while every one of their lookups is still under
// way, and they fail with their own text.
TEST(WebValuesBesideSlowNames, InANamespace) {
    // The outer test only starts the second run and checks its outcome. Inside the namespace it
    // skips itself, so the runs don't nest.
    if (test::net_namespace_inside(kInside)) GTEST_SKIP() << "the inner run fetches";
    TempDir tmp;
    test::name_server_rerun_expect(kInside, "WebValuesSlowNamesInside.*", tmp.path(), 3);
}

TEST(WebValuesSlowNamesInside, ALocalValueDoesNotWaitForThem) {
    // Outside the namespace the lookups would go to the machine's own name server, which may
    // answer at once and leave nothing to test.
    if (!test::net_namespace_inside(kInside)) GTEST_SKIP() << "runs only inside the namespace";
    test::SilentNameServer names;
    ASSERT_TRUE(names.listening());
    CalendarServer server([](const std::string&) { return http_answer(200, kAnswer); });
    std::string defs = "[";
    std::string labels;
    // The far values come first in the list and there are more of them than places. If a lookup
    // held a place, the local value at the end could not start.
    for (int i = 0; i < 8; ++i) {
        // Six requests and two pings.
        defs += fmt::format(R"({{"id":"wv_far{}","url":"http://far{}.example/v","path":"temp.c"{}}},)", i, i,
                            i >= 6 ? R"(,"kind":"ping")" : "");
        labels += fmt::format("{{web.wv_far{}}} ", i);
    }
    defs += fmt::format(R"({{"id":"wv_near","url":"http://localhost:{}/json","path":"temp.c"}}])", server.port());
    labels += "{web.wv_near}";
    auto hub = hub_with_deck(deck_of(labels, "[]", deck_values(defs)));
    auto memory = std::make_shared<WebValuesMemory>();
    LogCapture log;
    std::atomic<bool> pass_over{false};
    run_async([](HubHandle hub, std::shared_ptr<WebValuesMemory> memory,
                 std::atomic<bool>* pass_over) -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        const auto began = std::chrono::steady_clock::now();
        boost::asio::co_spawn(ex, web_values_pass(hub, memory), [pass_over](std::exception_ptr) { *pass_over = true; });
        // The loop waits up to 20 seconds although one second is the limit. A late value is then
        // still seen, and the check below reports it as late and not as absent.
        for (int i = 0; i < 2000 && state_key(*hub, "web.wv_near") != "21.5"; ++i) {
            auto tick = async_sleep(10ms);
            co_await std::move(tick);
        }
        const auto shown_after = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(state_key(*hub, "web.wv_near"), "21.5");
        EXPECT_LT(shown_after, 1s) << "the value at localhost waited for far names to be looked up";
        {
            std::lock_guard lk(memory->mu);
            // All eight far values are still in progress when the local one is shown, so it was
            // not simply fetched after they had failed.
            EXPECT_EQ(memory->fetching.size(), 8u) << "the local value waited for far names to be looked up";
        }
        // The lookups end by their own time limit, so the pass gets up to 30 seconds more.
        for (int i = 0; i < 3000 && !*pass_over; ++i) {
            auto tick = async_sleep(10ms);
            co_await std::move(tick);
        }
        EXPECT_TRUE(*pass_over);
    }(hub, memory, &pass_over));
    // Only the local value reached the server.
    EXPECT_EQ(server.request_lines().size(), 1u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(log.matching(fmt::format("[web] wv_far{}: could not reach far{}.example: ", i, i)).size(), 1u) << i;
    // The last two are pings, and a name that can't be looked up shows the same "--" as an address
    // that doesn't answer.
    for (int i = 6; i < 8; ++i) EXPECT_EQ(state_key(*hub, fmt::format("web.wv_far{}", i)), "--");
}

// The real pace: one pass a second; a definition the deck starts to mention
// is fetched at the next pass, one that is not due is not fetched again.
TEST(WebValuesTask, OnePassASecond) {
    CalendarServer server([](const std::string&) { return http_answer(200, kAnswer); });
    std::string base = "http://" + server.base();
    // Both values are defined from the start, but the first deck's label mentions only wv_a.
    std::string defs = R"([{"id":"wv_a","url":")" + base + R"(/a","path":"on","every":10},
                           {"id":"wv_b","url":")" + base + R"(/b","path":"temp.c","every":10}])";
    auto hub = hub_with_deck(deck_of("{web.wv_a}", "[]", deck_values(defs)));
    boost::asio::io_context ioc;
    run_async(ioc, [](HubHandle hub, std::string defs, const CalendarServer* server) -> boost::asio::awaitable<void> {
        // Unlike a single pass, the task keeps its own pace, so it is started beside the test and
        // nobody waits for its end.
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, web_values_task(hub), boost::asio::detached);
        // Long enough for the first pass and perhaps a second. One request for /a in that time
        // shows that its interval of ten seconds is kept, and none for /b that the label decides.
        auto first = async_sleep(1500ms);
        co_await std::move(first);
        EXPECT_EQ(server->request_lines(), std::vector<std::string>{"GET /a HTTP/1.1"});
        // The definitions are the same as before. Only the label changes, and that alone must make
        // wv_b due at the next pass.
        deck_swap(*hub, deck_of("{web.wv_a} {web.wv_b}", "[]", deck_values(defs)));
        auto second = async_sleep(1200ms);
        co_await std::move(second);
        // The second request is the one for /b. After less than three seconds /a is not due again.
        EXPECT_EQ(server->request_lines().size(), 2u);
        EXPECT_EQ(state_key(*hub, "web.wv_b"), "21.5");
    }(hub, defs, &server));
}

}  // namespace
}  // namespace morvik
