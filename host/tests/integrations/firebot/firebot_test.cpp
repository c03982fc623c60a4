// Firebot against a fake of its HTTP API on 127.0.0.1: the refresh's status
// texts, lists and keys (with the prune of vanished items), the custom
// variables reader, the verbs' checks, calls and failures, and the Bench's
// save and view.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/vault.hpp"
#include "deck/deck_names.hpp"
#include "hub/verb_error.hpp"
#include "integrations/firebot/client.hpp"
#include "integrations/firebot/keys.hpp"
#include "integrations/firebot/settings.hpp"
#include "integrations/firebot/verbs.hpp"
#include "support/log_capture.hpp"
#include "support/peers/fake_http_app.hpp"
#include "support/raw_test_server.hpp"
#include "support/run_async.hpp"
#include "support/tempdir.hpp"

using namespace morvik;
using namespace morvik::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The refresh takes a server for Firebot by the "connections" member in its status answer. The
// chat flag inside it becomes "firebot.chat".
constexpr const char* kStatus = R"({"connections":{"chat":true}})";
// The second id has a space, so it tests both spellings an id needs: my_timer in state keys and
// my%20timer in request paths.
constexpr const char* kTimers = R"([{"id":"t1","name":"Hydrate","active":true},{"id":"my timer","name":"Spaced","active":false}])";
// c2 is a deliberately poor item: with no name it falls back to its id, and its text value reads
// as 0.
constexpr const char* kCounters = R"([{"id":"c1","name":"Deaths","value":3},{"id":"c2","value":"x"}])";
// "active" is published inverted, so false here becomes paused = true, and "length" becomes the
// waiting count.
constexpr const char* kQueues = R"([{"id":"q1","name":"Songs","active":false,"length":4}])";
// Of these four args "who" alone is kept: the empty text, the text with a control character and
// the number are dropped.
constexpr const char* kPresets = R"([{"id":"p1","name":"Hype","args":["who","","bad\u0001",7]}])";
// Three shapes in one answer: a value wrapped in "v", which is unwrapped to "5", a bare text, and
// a name with a slash, which is left out.
constexpr const char* kVariables = R"({"mood":{"v":5},"Alpha":"text","a/b":1})";

// Scripts a good answer for each of the six GETs of a refresh. A later fb.on for the same method
// and path replaces the answer, so tests call this first and then spoil single endpoints.
void script(FakeHttpApp& fb) {
    fb.on("GET /api/v1/status", 200, kStatus);
    fb.on("GET /api/v1/timers", 200, kTimers);
    fb.on("GET /api/v1/counters", 200, kCounters);
    fb.on("GET /api/v1/queues", 200, kQueues);
    fb.on("GET /api/v1/effects/preset", 200, kPresets);
    fb.on("GET /api/v1/custom-variables", 200, kVariables);
}

// Returns a copy, so nothing points into the tree once with() has returned. A key that was not
// written gives the text "(absent)", which keeps it apart from a cleared key, whose value is null.
Json key(FirebotHandle& h, std::string_view k) {
    return h.state->with([&](StateTree& t) {
        const Json* v = state_get(t, k);
        return v ? *v : Json("(absent)");
    });
}

class FirebotTest : public testing::Test {
protected:
    // Each test starts with a fresh state tree and no saved address, which is the "not set up"
    // case until point_at is called.
    FirebotTest() : h(firebot_new(state_handle_new())) {}
    // Puts the address straight into the settings, with no file involved. It does not refresh, so
    // what the handle knew of the earlier address stays until refresh() runs.
    void point_at(uint16_t port) { h->settings.put_for_tests(firebot::Settings{"127.0.0.1", port}); }
    void refresh() { run_async(firebot_refresh(h)); }
    // Waits for the verb to finish and hands back its result or its error, so a test can look at
    // the keys and the fake's requests right after.
    VerbResult run(std::string id, Json settings) {
        return run_for_result(firebot_run_verb(h, std::move(id), std::move(settings)));
    }
    // Declared before h, so the fixture lets go of its handle before the fake server is torn down.
    FakeHttpApp fb;
    std::shared_ptr<FirebotHandle> h;
};

// ---- refresh: status texts ----

TEST_F(FirebotTest, RefreshStatusTexts) {
    LogCapture log;
    // No address is set yet. The refresh still writes "firebot.connected" as false, so the key is
    // present from the first poll.
    refresh();
    EXPECT_EQ(h->status.get(), "Firebot is not set up.");
    EXPECT_EQ(key(*h, "firebot.connected"), false);
    EXPECT_TRUE(log.lines().empty());  // the first text is not a change

    point_at(closed_port());
    refresh();
    EXPECT_EQ(h->status.get(), "Firebot is not answering. Open Firebot on this PC.");

    point_at(fb.port());
    fb.on("GET /api/v1/status", 200, R"({"version":"1"})");  // a foreign server
    refresh();
    EXPECT_EQ(h->status.get(),
              "Something else answers at that address, not Firebot. Check the port: Firebot's is 7472.");
    // The body is a good status, but the 404 alone makes it a foreign server. The text is the same
    // as before, so this refresh adds no log line.
    fb.on("GET /api/v1/status", 404, kStatus);
    refresh();
    EXPECT_EQ(h->status.get(),
              "Something else answers at that address, not Firebot. Check the port: Firebot's is 7472.");
    EXPECT_FALSE(firebot_is_connected(*h));
    EXPECT_EQ(key(*h, "firebot.connected"), false);
    EXPECT_TRUE(fb.requests("GET /api/v1/timers").empty());  // lists are not asked for

    // Replaces the 404 status as well as adding the lists, so the same address now counts as
    // Firebot.
    script(fb);
    refresh();
    EXPECT_EQ(h->status.get(), "Connected to Firebot.");
    EXPECT_TRUE(firebot_is_connected(*h));
    // Five refreshes, three lines: not answering, something else answers (twice in a row, logged
    // once), connected. The opening "not set up" text is not counted.
    EXPECT_EQ(log.matching("[firebot]").size(), 3u);  // one line per change
    EXPECT_EQ(log.matching("[firebot] Connected to Firebot.").size(), 1u);

    // The six requests in their order.
    std::vector<std::string> paths;
    // The two refreshes against the foreign server left a status request each, so the fake holds
    // eight requests and the last six belong to the good refresh.
    for (const auto& r : fb.requests()) paths.push_back(r.path);
    std::vector<std::string> last6(paths.end() - 6, paths.end());
    // Status comes first because its answer decides whether the five lists are requested at all.
    EXPECT_EQ(last6, (std::vector<std::string>{"/api/v1/status", "/api/v1/effects/preset", "/api/v1/counters",
                                               "/api/v1/timers", "/api/v1/custom-variables", "/api/v1/queues"}));
}

TEST_F(FirebotTest, ListsAndKeys) {
    point_at(fb.port());
    script(fb);
    refresh();
    EXPECT_EQ(key(*h, "firebot.connected"), true);
    EXPECT_EQ(key(*h, "firebot.chat"), true);
    EXPECT_EQ(key(*h, "firebot.timer.t1.name"), "Hydrate");
    EXPECT_EQ(key(*h, "firebot.timer.t1.on"), true);
    EXPECT_EQ(key(*h, "firebot.counter.c1.value"), 3.0);
    EXPECT_EQ(key(*h, "firebot.counter.c2.name"), "c2");  // no name: the id
    EXPECT_EQ(key(*h, "firebot.counter.c2.value"), 0.0);
    EXPECT_EQ(key(*h, "firebot.queue.q1.paused"), true);
    EXPECT_EQ(key(*h, "firebot.queue.q1.waiting"), 4u);
    // Variable data is published as text, so the number 5 arrives as "5".
    EXPECT_EQ(key(*h, "firebot.var.mood.value"), "5");
    // The key segment is lower case while the name keeps the spelling Firebot gave it.
    EXPECT_EQ(key(*h, "firebot.var.alpha.name"), "Alpha");
    FirebotLists l = firebot_lists(*h);
    ASSERT_EQ(l.presets.size(), 1u);
    EXPECT_EQ(l.presets[0].args, (std::vector<std::string>{"who"}));
    ASSERT_EQ(l.variables.size(), 2u);  // "a/b" is left out
    EXPECT_EQ(l.variables[0].name, "Alpha");

    // "connections" that is not an object: connected, chat false.
    fb.on("GET /api/v1/status", 200, R"({"connections":true})");
    // The member's presence is enough to recognise Firebot. Its shape matters only for the chat
    // flag, which falls back to false.
    refresh();
    EXPECT_EQ(key(*h, "firebot.connected"), true);
    EXPECT_EQ(key(*h, "firebot.chat"), false);
}

TEST_F(FirebotTest, VanishedItemsAreClearedOnlyByAGoodRefresh) {
    point_at(fb.port());
    script(fb);
    refresh();
    // Firebot closes: only "firebot.connected" changes, and verbs say so.
    FakeHttpApp other;
    point_at(closed_port());
    // A refresh that gets no answer knows nothing about the items, so their keys keep the last
    // known values instead of being pruned.
    refresh();
    EXPECT_EQ(key(*h, "firebot.connected"), false);
    EXPECT_EQ(key(*h, "firebot.timer.t1.name"), "Hydrate");
    EXPECT_EQ(key(*h, "firebot.timer.t1.on"), true);
    // The settings are valid and t1 was listed before, so this refusal comes from the connection,
    // not from the settings or a stale id.
    EXPECT_EQ(run("firebot.timer", {{"timer", "t1"}, {"do", "toggle"}}).error().display(), "Firebot is not connected");
    // The lists offered to callers are emptied even though the keys of the same timers are kept.
    EXPECT_TRUE(firebot_lists(*h).timers.empty());

    // Back, without the timer and with the queue list failing.
    point_at(fb.port());
    // t1 is missing from a list that was read well, which is what makes its keys eligible for
    // clearing.
    fb.on("GET /api/v1/timers", 200, R"([{"id":"my timer","name":"Spaced"}])");
    // One failing list does not break the connection, as the status answer decides that. The
    // queues then count as none, so q1's keys are cleared below.
    fb.on("GET /api/v1/queues", 500, "");
    refresh();
    EXPECT_EQ(h->status.get(), "Connected to Firebot.");
    // Cleared means null, not removed: a removed key would read "(absent)" here.
    EXPECT_EQ(key(*h, "firebot.timer.t1.name"), nullptr);
    EXPECT_EQ(key(*h, "firebot.timer.t1.on"), nullptr);
    EXPECT_EQ(key(*h, "firebot.queue.q1.name"), nullptr);
    EXPECT_EQ(key(*h, "firebot.queue.q1.paused"), nullptr);
    EXPECT_EQ(key(*h, "firebot.queue.q1.waiting"), nullptr);
    // The counters were listed again, so the prune leaves their keys alone.
    EXPECT_EQ(key(*h, "firebot.counter.c1.name"), "Deaths");
}

// Ids (names for variables) that give one slug are different items, each
// with keys of its own; the slug they share is nobody's.
TEST(FirebotPublish, RepeatedSlugs) {
    auto h = firebot_new(state_handle_new());
    FirebotLists l;
    // Both ids reduce to the slug a_b. Publishing under it would let one counter overwrite the
    // other, so each gets the key segment that key_segment gives with true.
    l.counters = {{"A b", "First", 1}, {"a-b", "Second", 2}};
    l.variables = {{"X y", "first"}, {"x-y", "second"}, {"x-y", "again"}};  // a name listed twice: the first
    firebot_publish(*h, l);
    EXPECT_EQ(key(*h, "firebot.counter." + key_segment("A b", true) + ".name"), "First");
    EXPECT_EQ(key(*h, "firebot.counter." + key_segment("a-b", true) + ".name"), "Second");
    EXPECT_EQ(key(*h, "firebot.var." + key_segment("X y", true) + ".value"), "first");
    EXPECT_EQ(key(*h, "firebot.var." + key_segment("x-y", true) + ".value"), "second");
    // "(absent)" rather than null shows that the shared slug was not written at all, not written
    // and then cleared.
    EXPECT_EQ(key(*h, "firebot.counter.a_b.name"), "(absent)");
    EXPECT_EQ(key(*h, "firebot.var.x_y.value"), "(absent)");
}

TEST(FirebotVariables, ArrayAndObjectForms) {
    struct Case {
        const char* body;
        std::vector<std::pair<std::string, std::string>> want;
    };
    // Array items give "name" and "data", and missing data becomes empty text. In the object form
    // a member "v" is unwrapped, while {"k":1} stays whole. Texts appear without quotes and other
    // values as JSON. Names that are empty, hold a slash or control character, or run to 65
    // characters are dropped. An answer that is neither form gives no variables.
    const Case cases[] = {
        {R"([{"name":"b","data":1},{"name":"A","data":{"k":[1]}},{"name":"c"},{"name":"x/y","data":2}])",
         {{"A", R"({"k":[1]})"}, {"b", "1"}, {"c", ""}}},
        {R"({"n":{"v":5},"t":"text","o":{"k":1},"s/l":1,"":1,"ctl\u0007":1})",
         {{"n", "5"}, {"o", R"({"k":1})"}, {"t", "text"}}},
        {R"({"a":{"v":null},"b":true})", {{"a", ""}, {"b", "true"}}},
        {R"("text")", {}},
        {R"({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":1})", {}},  // 65 characters
    };
    // The comparison includes order, so each row also checks the sort: "b", "A", "c" must come
    // back as A, b, c.
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const FirebotVariable& v : firebot_read_variables(Json::parse(c.body))) got.emplace_back(v.name, v.data);
        EXPECT_EQ(got, c.want) << c.body;
    }
    // 250 variables keep the first 200 by name compared in lower case.
    Json many = Json::object();
    // Even numbers get "v" and odd ones "V": v1000, V1001, v1002 and so on. A plain byte sort
    // would put all 125 "V" names first. Ignoring case, the numbers decide, so the 200 kept end at
    // 1000 + 199, which is odd: V1199.
    for (int i = 0; i < 250; ++i) many[(i % 2 ? "V" : "v") + std::to_string(1000 + i)] = i;
    auto vars = firebot_read_variables(many);
    ASSERT_EQ(vars.size(), 200u);
    EXPECT_EQ(vars.front().name, "v1000");
    EXPECT_EQ(vars[1].name, "V1001");
    EXPECT_EQ(vars.back().name, "V1199");
}

// ---- verbs ----

TEST(FirebotVerbCheck, FirstBrokenRule) {
    struct Case {
        const char* id;
        const char* settings;
        const char* want;  // nullptr: passes
    };
    // One character over the limit for a user name.
    const std::string long_user(65, 'u');
    Json many_args = Json::object();
    // Seventeen arguments, a100 to a116, one more than a preset may take. Each is valid by itself,
    // so the count is what gets refused.
    for (int i = 0; i < 17; ++i) many_args["a" + std::to_string(100 + i)] = "x";
    const Case cases[] = {
        {"firebot.timer", R"({"do":"toggle"})", "choose the timer"},
        {"firebot.timer", R"({"timer":"  ","do":"toggle"})", "choose the timer"},
        {"firebot.timer", R"({"timer":"t1","do":"stop"})", "choose what it does to the timer"},
        {"firebot.timer", R"({"timer":"t1","do":" enable "})", nullptr},
        {"firebot.queue", R"({"queue":"q\u0001","do":"pause"})", "choose the queue"},
        {"firebot.queue", R"({"queue":"q","do":"skip"})", "choose what it does to the queue"},
        {"firebot.queue", R"({"queue":"q","do":"clear"})", nullptr},
        {"firebot.counter", R"({"value":1,"do":"add"})", "choose the counter"},
        {"firebot.counter", R"({"counter":"c","value":"1","do":"add"})", "give the counter a number"},
        {"firebot.counter", R"({"counter":"c","value":1000000001,"do":"add"})", "that number is too big"},
        {"firebot.counter", R"({"counter":"c","value":-1000000000,"do":"sub"})", "choose whether it adds or sets"},
        {"firebot.counter", R"({"counter":"c","value":2.5,"do":"set"})", nullptr},
        {"firebot.preset", R"({"user":"me"})", "choose the preset effect list"},
        {"firebot.preset", R"({"preset":"p","user":"a\u0002"})", "that name is too long"},
        {"firebot.preset", R"({"preset":"p","args":["a"]})", "the arguments are a list of names and values"},
        {"firebot.preset", R"({"preset":"p","args":{"a":1,"b":"x"}})", "each argument is text"},
        {"firebot.preset", R"({"preset":"p","args":{"b":1,"a":"bad\u0003"}})", "an argument is too long"},
        {"firebot.preset", R"({"preset":"p","args":null,"user":""})", nullptr},
        {"firebot.variable", R"({"variable":"a/b","text":"x"})", "name the custom variable"},
        {"firebot.variable", R"({"variable":"  ","text":"x"})", "name the custom variable"},
        {"firebot.variable", R"({"variable":"v","text":"tab\there"})", "that text is too long"},
        {"firebot.variable", R"({"variable":"v","text":"two\nlines"})", nullptr},
        {"firebot.variable", R"({"variable":"v","text":7})", nullptr},
        {"firebot.effect", R"({})", "'firebot.effect' is not one of Firebot's actions here"},
    };
    for (const Case& c : cases) {
        auto got = firebot_verb_check(c.id, Json::parse(c.settings));
        // The "(passes)" text makes a check that wrongly accepts show up as a readable mismatch.
        if (c.want) EXPECT_EQ(got.value_or("(passes)"), c.want) << c.id << " " << c.settings;
        else EXPECT_FALSE(got) << c.id << " " << c.settings << " -> " << *got;
    }
    // The length and count limits need built values, so they stand outside the table of literal
    // JSON.
    EXPECT_EQ(firebot_verb_check("firebot.preset", {{"preset", "p"}, {"user", long_user}}), "that name is too long");
    EXPECT_EQ(firebot_verb_check("firebot.preset", {{"preset", "p"}, {"args", many_args}}),
              "a preset takes at most 16 arguments here");
    EXPECT_EQ(firebot_verb_check("firebot.preset", {{"preset", "p"}, {"args", {{"a", std::string(501, 'x')}}}}),
              "an argument is too long");
    EXPECT_EQ(firebot_verb_check("firebot.variable", {{"variable", "v"}, {"text", std::string(1001, 'x')}}),
              "that text is too long");
}

TEST(FirebotVerbRequest, PathAndBodyPerVerb) {
    struct Case {
        const char* id;
        const char* settings;
        const char* method;
        const char* path;
        const char* body;  // nullptr: none
    };
    // Ids are trimmed and then percent-encoded, so the slash and question mark in "a/b?c" stay
    // inside one path segment. For a counter, "do" turns into override: add is false, set is true.
    // An empty user leaves "username" out, but "args" is sent even when empty. A variable's text
    // keeps its outer spaces.
    const Case cases[] = {
        {"firebot.timer", R"({"timer":" my timer ","do":"toggle"})", "GET", "/api/v1/timers/my%20timer/toggle",
         nullptr},
        {"firebot.queue", R"({"queue":"a/b?c","do":"pause"})", "POST", "/api/v1/queues/a%2Fb%3Fc/pause", nullptr},
        {"firebot.counter", R"({"counter":"c1","value":2.5,"do":"add"})", "POST", "/api/v1/counters/c1",
         R"({"override":false,"value":2.5})"},
        {"firebot.counter", R"({"counter":"c1","value":3.0,"do":"set"})", "POST", "/api/v1/counters/c1",
         R"({"override":true,"value":3})"},
        {"firebot.preset", R"({"preset":"p 1","user":"","args":{"b":"2","a":"1"}})", "POST",
         "/api/v1/effects/preset/p%201/run", R"({"args":{"a":"1","b":"2"}})"},
        {"firebot.preset", R"({"preset":"p","user":" me "})", "POST", "/api/v1/effects/preset/p/run",
         R"({"args":{},"username":"me"})"},
        {"firebot.variable", R"({"variable":"%mood","text":" two\nlines "})", "POST",
         "/api/v1/custom-variables/%25mood", R"({"data":" two\nlines ","ttl":0})"},
        // A variable's name goes whole: "mood " is not "mood".
        {"firebot.variable", R"({"variable":"mood ","text":"x"})", "POST", "/api/v1/custom-variables/mood%20",
         R"({"data":"x","ttl":0})"},
    };
    for (const Case& c : cases) {
        HttpCall call = firebot_verb_request(c.id, Json::parse(c.settings));
        EXPECT_EQ(call.method, c.method) << c.settings;
        EXPECT_EQ(call.path, c.path) << c.settings;
        // Compares the dumped text, so number spelling counts as well: 3.0 must be written as 3.
        // Json sorts object keys, which is why the expected bodies are alphabetical.
        if (c.body) EXPECT_EQ(call.body.value_or("none").dump(), c.body) << c.settings;
        else EXPECT_FALSE(call.body) << c.settings;
    }
    // 3 goes as an integer, and the body writes it so.
    HttpCall whole = firebot_verb_request("firebot.counter", {{"counter", "c"}, {"value", 3}, {"do", "add"}});
    EXPECT_TRUE(whole.body->at("value").is_number_integer());
}

TEST_F(FirebotTest, VerbRuns) {
    // Good settings with no address: the verb gets past its settings check and stops at the
    // missing setup.
    EXPECT_EQ(run("firebot.timer", {{"timer", "t1"}, {"do", "toggle"}}).error().display(), "Firebot is not set up");
    // The settings are checked before the setup, so a bad button reports its own mistake even when
    // no address is saved.
    EXPECT_EQ(run("firebot.timer", {{"do", "toggle"}}).error().display(), "choose the timer");
    point_at(fb.port());
    script(fb);
    // Timer, queue, counter and preset verbs look their id up in the lists of the last refresh, so
    // one good refresh must come before the runs below.
    refresh();

    // Stale items send nothing.
    auto stale = run("firebot.timer", {{"timer", "gone"}, {"do", "toggle"}, {"name", "Old timer"}});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().cause(), VerbError::Cause::Stale);
    EXPECT_EQ(stale.error().display(), "Old timer isn't in Firebot now. Pick another in Morvik Deck on your PC.");
    EXPECT_EQ(run("firebot.counter", {{"counter", "C1"}, {"value", 1}, {"do", "add"}}).error().display(),
              "C1 isn't in Firebot now. Pick another in Morvik Deck on your PC.");  // ids compare exactly
    EXPECT_EQ(run("firebot.preset", {{"preset", "nope"}}).error().display(),
              "nope isn't in Firebot now. Pick another in Morvik Deck on your PC.");
    EXPECT_EQ(run("firebot.queue", {{"queue", "q2"}, {"do", "pause"}}).error().display(),
              "q2 isn't in Firebot now. Pick another in Morvik Deck on your PC.");
    // calls() leaves out the reads of a refresh, or the six requests from the refresh above would
    // show up here.
    EXPECT_TRUE(fb.calls().empty());

    // Accepted: the lists are read again before the verb answers.
    fb.on("GET /api/v1/timers/my%20timer/toggle", 200, "");
    fb.on("POST /api/v1/counters/c1", 200, R"({"message":"ignored"})");
    // Drops the recorded requests but keeps the scripted answers, so the counts below start from
    // zero.
    fb.clear_requests();
    // Plays the effect of the toggle: the timer was inactive in the last list read. The key can
    // turn true below only if the verb reads the lists again.
    fb.on("GET /api/v1/timers", 200, R"([{"id":"my timer","name":"Spaced","active":true}])");
    // The id is trimmed before both the lookup and the request path, so the padded form finds "my
    // timer".
    ASSERT_TRUE(run("firebot.timer", {{"timer", " my timer "}, {"do", "toggle"}}));
    EXPECT_EQ(key(*h, "firebot.timer.my_timer.on"), true);
    EXPECT_EQ(fb.requests("GET /api/v1/timers/my%20timer/toggle").size(), 1u);
    // Exactly one status request means one refresh followed the toggle.
    EXPECT_EQ(fb.requests("GET /api/v1/status").size(), 1u);
    ASSERT_TRUE(run("firebot.counter", {{"counter", "  c1 "}, {"value", 5}, {"do", "set"}}));
    auto posted = fb.requests("POST /api/v1/counters/c1");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, R"({"override":true,"value":5})");
    EXPECT_NE(posted[0].head.find("Content-Type: application/json"), std::string::npos);

    // Variables are not compared with the list.
    fb.on("POST /api/v1/custom-variables/unknown", 200, "");
    // "unknown" is in no list, yet the call goes out and succeeds. A stale check here would refuse
    // it.
    EXPECT_TRUE(run("firebot.variable", {{"variable", "unknown"}, {"text", "x"}}));

    // Refused by Firebot: its message, cleaned and cut to 200 characters.
    fb.on("POST /api/v1/queues/q1/pause", 404, R"({"message":"not found"})");
    EXPECT_EQ(run("firebot.queue", {{"queue", "q1"}, {"do", "pause"}}).error().display(),
              "Firebot answered 404: not found");
    // The control character is removed before the cut: "bad" plus 197 of the 300 x's makes 200
    // characters.
    fb.on("POST /api/v1/queues/q1/pause", 500, Json{{"message", "bad\x01" + std::string(300, 'x')}}.dump());
    EXPECT_EQ(run("firebot.queue", {{"queue", "q1"}, {"do", "pause"}}).error().display(),
              "Firebot answered 500: bad" + std::string(197, 'x'));
    // A body that is not JSON has no message to show, so the text ends after the colon and none of
    // the HTML leaks into it.
    fb.on("POST /api/v1/queues/q1/pause", 400, "<html>no</html>");
    EXPECT_EQ(run("firebot.queue", {{"queue", "q1"}, {"do", "pause"}}).error().display(), "Firebot answered 400: ");
}

TEST_F(FirebotTest, SlowAndGoneFirebotAtTheRealLimit) {
    point_at(fb.port());
    script(fb);
    refresh();
    // The reply comes 500 ms after the 3 second limit, so the verb has to give up on its own.
    fb.on("POST /api/v1/queues/q1/resume", FakeReply{200, "", 3500ms});
    auto t0 = std::chrono::steady_clock::now();
    auto slow = run("firebot.queue", {{"queue", "q1"}, {"do", "resume"}});
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().display(), "127.0.0.1 did not answer within 3 seconds");
    EXPECT_GE(took, 2900ms);
    // The upper bound lies below the reply's 3500 ms delay, which proves that the limit ended the
    // call and not the late answer.
    EXPECT_LT(took, 3400ms);

    // The lists stay while Firebot is gone between two polls; the call fails
    // as the transport words it.
    point_at(closed_port());
    // No refresh ran after the address changed, so the handle still believes it is connected and
    // still lists q1. The verb therefore passes its checks and fails in the request itself.
    auto gone = run("firebot.queue", {{"queue", "q1"}, {"do", "resume"}});
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().display().find("could not reach 127.0.0.1"), std::string::npos) << gone.error().display();
}

TEST_F(FirebotTest, AnEndlessAnswerFailsTheRequest) {
    // No Content-Length and more than 2 MiB: the request fails instead of
    // reading on, and the status says the answer was too big; Firebot
    // answers, so it is connected.
    RawTestServer endless([](RawConn& c) {
        c.read_request();
        // Without a Content-Length the body lasts until the connection closes, so the client
        // cannot reject it by its header and has to count while reading. The JSON text opened here
        // is not closed.
        c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"connections\":\"");
        const std::string chunk(64 * 1024, 'x');
        // Up to 48 chunks of 64 KiB make 3 MiB, well past the 2 MiB limit. The loop ends early
        // when send fails, as it may once the client has hung up.
        for (int i = 0; i < 48 && c.send(chunk); ++i) {
        }
        c.close();
    });
    point_at(endless.port());
    refresh();
    EXPECT_TRUE(h->status.get().starts_with(
        "Firebot's answer for its status is more than the 2,097,152 bytes (2 MiB) Morvik Deck reads in one answer"))
        << h->status.get();
    EXPECT_TRUE(firebot_is_connected(*h));
}

// ---- settings ----

TEST(FirebotSettings, StartReadsTheFileLeniently) {
    TempDir dir;
    struct Case {
        const char* file;
        bool set_up;
    };
    // Both the object and the [host, port] array are accepted, and extra members are ignored. A
    // missing port, one outside the range (65536, -1), one written as 80.0, a repeated "host" and
    // bytes that are not UTF-8 all leave Firebot not set up.
    const Case cases[] = {
        {R"({"host":"10.0.0.2","port":7472})", true},
        {R"(["10.0.0.2",7472])", true},
        {R"({"host":"a","port":1,"extra":[]})", true},
        {R"({"host":"10.0.0.2"})", false},
        {R"({"host":"a","port":65536})", false},
        {R"({"host":"a","port":-1})", false},
        {R"({"host":"a","port":80.0})", false},
        {R"({"host":"a","port":1,"host":"b"})", false},
        {R"(["a"])", false},
        {"\xff\xfe", false},
    };
    for (const Case& c : cases) {
        fs::path p = dir.path() / "firebot.json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the settings read it. Opening it also empties what the previous case
        // left.
        std::ofstream(p, std::ios::binary) << c.file;
        auto h = firebot_new(state_handle_new());
        // True even for a file that cannot be used: the start itself goes through, and present()
        // tells whether an address came out of it.
        EXPECT_TRUE(h->settings.start_once_text(p, host_port_parse));
        EXPECT_EQ(h->settings.present(), c.set_up) << c.file;
    }
}

TEST(FirebotSettings, BenchSaveAndView) {
    TempDir dir;
    auto h = firebot_new(state_handle_new());
    // With nothing saved the view still shows the default address, so "set_up" is what tells a
    // default from a saved one.
    Json view = firebot_app_info(*h);
    EXPECT_EQ(view, Json::parse(R"({"t":"app","id":"firebot","set_up":false,"url":"127.0.0.1:7472",
        "has_password":false,"connected":false,"status":"Firebot is not set up."})"));
    fs::path p = dir.path() / "firebot.json";
    // Gives the settings the path that later saves write to. The file does not exist yet, so this
    // loads nothing.
    h->settings.start_once_text(p, host_port_parse);

    // No address given and none saved: the default host and port are saved, which makes Firebot
    // set up.
    ASSERT_TRUE(firebot_app_set(*h, std::nullopt, false));
    EXPECT_EQ(h->settings.copy(), (firebot::Settings{"127.0.0.1", 7472}));
    // Read back through the vault, as the text the settings are stored as. The match is exact,
    // including the two-space indent.
    EXPECT_EQ(*vault_load_or_migrate(p), "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 7472\n}");
    // Forgiving of pasted addresses: outer blanks, a repeated scheme, a repeated API path and
    // trailing slashes are all stripped, leaving mediapc:7000.
    ASSERT_TRUE(firebot_app_set(*h, " http://http://mediapc:7000/api/v1/api/v1// ", false));
    EXPECT_EQ(h->settings.copy(), (firebot::Settings{"mediapc", 7000}));
    ASSERT_TRUE(firebot_app_set(*h, "   ", false));  // blank keeps the saved address
    EXPECT_EQ(firebot_app_info(*h)["url"], "mediapc:7000");

    // A refused address changes nothing.
    auto bad = firebot_app_set(*h, "mediapc:", false);
    EXPECT_EQ(bad.error().message(), "Firebot's port is a number, like 7472");
    EXPECT_EQ(host_port_parse(*vault_load_or_migrate(p)), (firebot::Settings{"mediapc", 7000}));

    // The last argument set to true forgets the address: the settings become empty and the file is
    // deleted.
    ASSERT_TRUE(firebot_app_set(*h, std::nullopt, true));
    EXPECT_FALSE(h->settings.present());
    EXPECT_FALSE(fs::exists(p));

    // A failed vault write changes nothing in memory or on disk.
    fs::path blocked = dir.path() / "plain-file";
    // A regular file stands where the save needs a folder, so nothing can be created below it and
    // the write must fail.
    std::ofstream(blocked) << "x";
    auto stuck = firebot_new(state_handle_new());
    stuck->settings.start_once_text(blocked / "firebot.json", host_port_parse);
    EXPECT_FALSE(firebot_app_set(*stuck, "10.0.0.9", false));
    // The new address reaches memory only when the write succeeds. Otherwise the app would run on
    // an address that is gone after a restart.
    EXPECT_FALSE(stuck->settings.present());
}

}  // namespace
