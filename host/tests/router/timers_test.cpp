/*
 * Drives the timer table through verbs, deck declarations and publishes, then compares the
 * "timer.<name>.*" keys that land in the state tree. Most tests use TimersRig, whose clock stands
 * still until the test advances it, so expected texts are exact to the millisecond. Moving the
 * clock changes no key by itself; a publish has to follow, and the rig's helpers do that. The task
 * tests instead run timers_task on a second thread and poll the state against a real-time
 * deadline. The last tests go through an integration hub, where the router or the task has to
 * publish without help from the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "deck/deck_store.hpp"
#include "router/action_text.hpp"
#include "hub/hub.hpp"
#include "router/router.hpp"
#include "router/timers.hpp"
#include "support/run_async.hpp"

using namespace morvik;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A table whose clock the test moves by hand.
struct TimersRig {
    std::shared_ptr<TimerTable> table = std::make_shared<TimerTable>();
    StateHandle state = state_handle_new();
    // Atomic because the task tests read the clock on the io_context's thread while the test
    // thread holds the rig. Shared because the clock lambda keeps its own reference.
    std::shared_ptr<std::atomic<int64_t>> now_ms = std::make_shared<std::atomic<int64_t>>(1'000'000);
    // Counts calls of the table's clock. TaskPaceAndDeckChanges uses it as its measure of how
    // often the task makes a pass.
    std::shared_ptr<std::atomic<int>> clock_reads = std::make_shared<std::atomic<int>>(0);

    TimersRig() {
        // Captures the shared pointers by value and not the rig, so the table's clock stays valid
        // for as long as the table lives, even if a task still holds the table.
        table->clock = [now = now_ms, reads = clock_reads] {
            ++*reads;
            return TimerInstant(std::chrono::milliseconds(now->load()));
        };
    }
    void advance(std::chrono::milliseconds d) { *now_ms += d.count(); }
    // Runs the verb and publishes at once, so the keys already show its effect when the test reads
    // them.
    void run(std::string_view verb, Json settings) {
        timer_run_verb(*table, verb, settings);
        timers_publish(*table, *state);
    }
    Json key(const std::string& k) {
        // The lock is held until the return value has been copied out, because state_get hands
        // back a pointer to the stored value. A missing key reads as the string "absent".
        auto t = state->lock();
        const Json* v = state_get(*t, k);
        return v ? *v : Json("absent");
    }
    // text, seconds, running, done of timer `n` after a publish
    std::tuple<std::string, uint64_t, bool, bool> shown(const std::string& n) {
        // Publishes first, since an advance since the last publish is not yet in the state. This
        // is also how a countdown that ran out between two calls comes to show as done.
        timers_publish(*table, *state);
        return {key("timer." + n + ".text").get<std::string>(), key("timer." + n + ".seconds").get<uint64_t>(),
                key("timer." + n + ".running").get<bool>(), key("timer." + n + ".done").get<bool>()};
    }
};

using Shown = std::tuple<std::string, uint64_t, bool, bool>;

TEST(Timers, CountdownRoundsUpAndStopsAtZero) {
    TimersRig r;
    // One minute is 60000 ms. After 200 ms, 59800 ms remain and round up to 60 s; after 59999 ms
    // the last millisecond still shows as 1 s; at 60000 ms the text is "0:00" and running turns to
    // done in the same publish.
    r.run("timer.countdown", {{"name", "egg"}, {"minutes", 1}, {"do", "start"}});
    r.advance(200ms);
    EXPECT_EQ(r.shown("egg"), (Shown{"1:00", 60, true, false}));
    r.advance(59'799ms);
    EXPECT_EQ(r.shown("egg"), (Shown{"0:01", 1, true, false}));
    r.advance(1ms);
    EXPECT_EQ(r.shown("egg"), (Shown{"0:00", 0, false, true}));
    r.advance(10s);  // stays at its end
    EXPECT_EQ(r.shown("egg"), (Shown{"0:00", 0, false, true}));
    // "start" wakes a done countdown from its full length again.
    r.run("timer.countdown", {{"name", "egg"}, {"minutes", 1}, {"do", "start"}});
    EXPECT_EQ(r.shown("egg"), (Shown{"1:00", 60, true, false}));
}

TEST(Timers, StopwatchTexts) {
    TimersRig r;
    r.run("timer.stopwatch", {{"name", "sw"}});  // "toggle" starts it
    // A stopwatch rounds down where a countdown rounds up: 59999 ms shows as 59 s, not 60.
    r.advance(59'999ms);
    EXPECT_EQ(r.shown("sw"), (Shown{"0:59", 59, true, false}));
    // Subtracting the time already advanced puts the total at 3725 s, which is 1 h, 2 min and 5 s
    // and so brings in the hours form.
    r.advance(3725'000ms - 59'999ms);
    EXPECT_EQ(r.shown("sw"), (Shown{"1:02:05", 3725, true, false}));
    r.run("timer.stopwatch", {{"name", "sw"}, {"do", "pause"}});
    // The hour spent paused must not count: after the toggle, five more seconds give 3725 + 5 =
    // 3730.
    r.advance(1h);
    EXPECT_EQ(r.shown("sw"), (Shown{"1:02:05", 3725, false, false}));
    r.run("timer.stopwatch", {{"name", "sw"}, {"do", "toggle"}});
    r.advance(5s);
    EXPECT_EQ(r.shown("sw"), (Shown{"1:02:10", 3730, true, false}));
    EXPECT_EQ(r.key("timer.sw.phase"), Json("absent"));  // Pomodoros only
    // A reset ignores "do": even with "start" given, the stopwatch goes to zero and stands still.
    r.run("timer.reset", {{"name", "sw"}, {"do", "start"}});
    EXPECT_EQ(r.shown("sw"), (Shown{"0:00", 0, false, false}));
}

TEST(Timers, TextForm) {
    // Minutes carry no leading zero unless hours stand before them, and hours appear from 3600 s
    // on. Hours do not roll over into days, so a full day reads "24:00:00".
    EXPECT_EQ(timer_text(0), "0:00");
    EXPECT_EQ(timer_text(61), "1:01");
    EXPECT_EQ(timer_text(3599), "59:59");
    EXPECT_EQ(timer_text(3600), "1:00:00");
    EXPECT_EQ(timer_text(86400), "24:00:00");
}

TEST(Timers, PomodoroRunsFromPhaseToPhase) {
    TimersRig r;
    r.run("timer.pomodoro", {{"name", "focus"}, {"work", 25}, {"rest", 5}, {"do", "start"}});
    EXPECT_EQ(r.shown("focus"), (Shown{"25:00", 1500, true, false}));
    EXPECT_EQ(r.key("timer.focus.phase"), "Focus");
    // Exactly at the end of the work phase the break begins with its whole length, 300 s, and the
    // timer keeps running without a further press.
    r.advance(25min);
    EXPECT_EQ(r.shown("focus"), (Shown{"5:00", 300, true, false}));
    EXPECT_EQ(r.key("timer.focus.phase"), "Break");
    r.advance(2min);
    EXPECT_EQ(r.shown("focus"), (Shown{"3:00", 180, true, false}));
    r.run("timer.pomodoro", {{"name", "focus"}, {"do", "skip"}});  // back to focus, still running
    EXPECT_EQ(r.shown("focus"), (Shown{"25:00", 1500, true, false}));
    EXPECT_EQ(r.key("timer.focus.phase"), "Focus");
    r.run("timer.pomodoro", {{"name", "focus"}, {"do", "pause"}});
    // The skip moves from Focus to Break at its full 5:00 but leaves the timer paused, so the
    // minute that follows takes nothing off.
    r.run("timer.pomodoro", {{"name", "focus"}, {"do", "skip"}});  // a stopped one stays stopped
    r.advance(1min);
    EXPECT_EQ(r.shown("focus"), (Shown{"5:00", 300, false, false}));
    // The reset returns to the Focus phase at full length, although the timer stood in its break.
    r.run("timer.reset", {{"name", "focus"}});
    EXPECT_EQ(r.shown("focus"), (Shown{"25:00", 1500, false, false}));
    EXPECT_EQ(r.key("timer.focus.phase"), "Focus");
}

TEST(Timers, PomodoroLengthsKeptInRange) {
    TimersRig r;
    // Work of 0 is raised to one minute. The rest is read from text with the spaces ignored and
    // the fraction dropped, so " 2.9 " gives 2 minutes, or 120 s. With no "do", the verb starts
    // the new timer.
    r.run("timer.pomodoro", {{"name", "a"}, {"work", 0}, {"rest", " 2.9 "}});
    EXPECT_EQ(r.shown("a"), (Shown{"1:00", 60, true, false}));
    r.advance(1min);
    EXPECT_EQ(r.shown("a"), (Shown{"2:00", 120, true, false}));
    // 5000 minutes is cut to a day: 1440 minutes, or 86400 s. The "pause" creates the timer
    // without starting it.
    r.run("timer.pomodoro", {{"name", "b"}, {"work", 5000}, {"rest", "soon"}, {"do", "pause"}});
    EXPECT_EQ(r.shown("b"), (Shown{"24:00:00", 86400, false, false}));
    // A changed length does not change a Pomodoro that exists.
    r.run("timer.pomodoro", {{"name", "b"}, {"work", 10}, {"do", "pause"}});
    EXPECT_EQ(r.shown("b"), (Shown{"24:00:00", 86400, false, false}));
}

TEST(Timers, CountdownAddRestartAndLimits) {
    TimersRig r;
    // "add" on a name not yet in the table creates the countdown at its set length and adds a
    // minute: 86370 s + 60 s = 86430 s, which is cut to 86400 s. It does not start the timer.
    r.run("timer.countdown", {{"name", "c"}, {"minutes", 1439}, {"seconds", 30}, {"do", "add"}});
    EXPECT_EQ(r.shown("c"), (Shown{"24:00:00", 86400, false, false}));
    // At the limit, another minute changes nothing.
    r.run("timer.countdown", {{"name", "c"}, {"minutes", 1439}, {"seconds", 30}, {"do", "add"}});
    EXPECT_EQ(r.shown("c"), (Shown{"24:00:00", 86400, false, false}));

    // With no length given, a restart still gets one second to run, so the countdown has an end to
    // reach.
    r.run("timer.countdown", {{"name", "r"}, {"do", "restart"}});
    EXPECT_EQ(r.shown("r"), (Shown{"0:01", 1, true, false}));
    r.advance(1s);
    EXPECT_EQ(r.shown("r"), (Shown{"0:00", 0, false, true}));
    r.run("timer.countdown", {{"name", "r"}, {"do", "add"}});  // wakes it with a minute more
    EXPECT_EQ(r.shown("r"), (Shown{"1:00", 60, false, false}));

    // A reset never creates a timer, so an unknown name leaves the table as it was.
    r.run("timer.reset", {{"name", "nobody"}});
    EXPECT_EQ(r.table->timers.count("nobody"), 0u);
    // Capitals and "-" are not allowed in a timer's name, so the verb creates nothing and the
    // table holds just "c" and "r".
    r.run("timer.countdown", {{"name", "Bad-Name"}, {"minutes", 1}});
    EXPECT_EQ(r.table->timers.size(), 2u);
}

TEST(Timers, DurationRead) {
    struct Case {
        Json settings;
        uint64_t ms;
    };
    // Minutes and seconds are summed before the result is limited to between zero and a day: -3
    // minutes and 10 seconds come to -170 s and give 0, not 10000 ms. Fractions are dropped, so
    // 30.9 counts as 30 s. Text that is no finite number counts as 0, which is why "inf" gives 0
    // and not the upper limit. A boolean or missing settings also give 0.
    std::vector<Case> cases = {
        {{{"minutes", " 5 "}}, 300000},
        {{{"minutes", 1500}}, 86400000},
        {{{"minutes", 1}, {"seconds", 30.9}}, 90000},
        {{{"minutes", "+2"}, {"seconds", "x"}}, 120000},
        {{{"minutes", -3}, {"seconds", 10}}, 0},
        {{{"minutes", "nan"}, {"seconds", 7}}, 7000},
        {{{"minutes", "inf"}}, 0},
        {{{"minutes", true}}, 0},
        {Json(), 0},
    };
    for (auto& c : cases) EXPECT_EQ(timer_duration_read(c.settings), c.ms) << c.settings.dump();
}

TEST(Timers, DeckEditsTakeHoldOnlyWhileACountdownStandsAtItsStart) {
    TimersRig r;
    // Declaring creates the timer without starting it. The second declaration finds it still
    // standing at its start and takes over the new length.
    timer_declare(*r.table, "timer.countdown", {{"name", "a"}, {"minutes", 1}});
    timer_declare(*r.table, "timer.countdown", {{"name", "a"}, {"minutes", 2}});
    EXPECT_EQ(r.shown("a"), (Shown{"2:00", 120, false, false}));

    // Started at 120 s and advanced by 10 s, the countdown has 110 s left. Neither of the two
    // declarations of 3 minutes below may disturb that, whether it runs or is paused.
    r.run("timer.countdown", {{"name", "a"}, {"minutes", 2}, {"do", "start"}});
    r.advance(10s);
    timer_declare(*r.table, "timer.countdown", {{"name", "a"}, {"minutes", 3}});  // running: kept
    EXPECT_EQ(r.shown("a"), (Shown{"1:50", 110, true, false}));
    r.run("timer.countdown", {{"name", "a"}, {"minutes", 3}, {"do", "pause"}});
    timer_declare(*r.table, "timer.countdown", {{"name", "a"}, {"minutes", 3}});  // paused: kept
    EXPECT_EQ(r.shown("a"), (Shown{"1:50", 110, false, false}));
    r.run("timer.countdown", {{"name", "a"}, {"minutes", 3}, {"do", "restart"}});  // restart takes it
    EXPECT_EQ(r.shown("a"), (Shown{"3:00", 180, true, false}));

    // A name reused by another kind: the later declaration replaces the earlier.
    timer_declare(*r.table, "timer.stopwatch", {{"name", "a"}});
    EXPECT_EQ(r.table->timers.at("a").kind, TimerKind::stopwatch);
}

TEST(Timers, Check) {
    struct Case {
        std::string verb;
        Json settings;
        // Holds the sentence expected for the user; nullopt means the settings are accepted.
        std::optional<std::string> problem;
    };
    // The check is stricter than the run: a Pomodoro with work 0 is refused here, while running
    // the verb raises it to a minute. Half a second counts as no length because fractions are
    // dropped. The row with "25" and 1440 has valid lengths, so its only problem is the "add". A
    // "do" that is not text, such as 3, is not a problem.
    std::vector<Case> cases = {
        {"timer.stopwatch", {{"name", ""}}, "name the timer (letters, numbers and _)"},
        {"timer.reset", {{"name", std::string(33, 'a')}}, "name the timer (letters, numbers and _)"},
        {"timer.reset", {{"name", "ok_1"}}, std::nullopt},
        {"timer.pomodoro", {{"name", "p"}, {"work", 0}, {"rest", 5}}, "say how many minutes of focus and of break"},
        {"timer.pomodoro", {{"name", "p"}, {"work", 25}}, "say how many minutes of focus and of break"},
        {"timer.pomodoro", {{"name", "p"}, {"work", "25"}, {"rest", 1440}, {"do", "add"}},
         "a Pomodoro starts, pauses or skips ahead"},
        {"timer.pomodoro", {{"name", "p"}, {"work", 25}, {"rest", 5}, {"do", 3}}, std::nullopt},
        {"timer.countdown", {{"name", "c"}, {"seconds", 0.5}}, "say how long the countdown runs"},
        {"timer.countdown", {{"name", "c"}, {"seconds", 1}, {"do", "skip"}},
         "a countdown starts, pauses, restarts or adds a minute"},
        {"timer.countdown", {{"name", "c"}, {"minutes", "1"}, {"do", "restart"}}, std::nullopt},
        {"timer.stopwatch", {{"name", "s"}, {"do", "restart"}}, "a stopwatch starts or pauses"},
        {"timer.stopwatch", {{"name", "s"}, {"do", "start"}}, std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(timer_verb_check(c.verb, c.settings), c.problem) << c.settings.dump();
}

TEST(Timers, ButtonsCollectedDepthFirstInDocumentOrder) {
    // The buttons sit at different depths and under different keys, and one is nested in the
    // settings of a "logic.if", so collecting cannot depend on a fixed path. The reset must be
    // left out, since it declares no timer.
    Json deck = Json::parse(R"({
        "automations": [{"steps": [{"action": "timer.stopwatch", "settings": {"name": "z"}}]}],
        "pages": [{"controls": [
            {"actions": {"press": [
                {"action": "logic.if", "settings": {"then": [{"action": "timer.pomodoro"}]}},
                {"action": "timer.reset", "settings": {"name": "x"}},
                {"action": "timer.countdown", "settings": {"name": "c", "minutes": 1}}
            ]}}
        ]}]
    })");
    auto got = timer_buttons_collect(deck);
    // Stops the test on a wrong count, because the lines below index the result.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].action, "timer.stopwatch");
    EXPECT_EQ(got[1].action, "timer.pomodoro");
    // An action without settings is still collected, with null settings.
    EXPECT_EQ(got[1].settings, Json());
    EXPECT_EQ(got[2].action, "timer.countdown");
    EXPECT_EQ(got[2].settings, Json({{"name", "c"}, {"minutes", 1}}));
}

TEST(Timers, StandingTimerWritesNothingNew) {
    TimersRig r;
    timer_declare(*r.table, "timer.countdown", {{"name", "still"}, {"minutes", 1}});
    // The first publish writes the new timer's keys, so the count taken next already includes
    // them.
    timers_publish(*r.table, *r.state);
    uint64_t before = r.state->with([](StateTree& t) { return t.change_count; });
    // Time passing must not touch a countdown that was never started, so the second publish leaves
    // the change count alone.
    r.advance(5s);
    EXPECT_FALSE(timers_publish(*r.table, *r.state));
    EXPECT_EQ(r.state->with([](StateTree& t) { return t.change_count; }), before);
}

// The task at its real pace: ten passes a second while a timer runs, none
// while nothing runs until a timer verb or a new deck wakes it; a new deck
// generation declares the deck's timers.
TEST(Timers, TaskPaceAndDeckChanges) {
    TimersRig r;
    // The source's lambdas are copied into the task, so what they read is shared and not captured
    // by reference.
    auto generation = std::make_shared<std::atomic<uint64_t>>(0);
    auto deck = std::make_shared<Json>(Json::object());
    auto deck_mu = std::make_shared<std::mutex>();
    TimerDeckSource source{[generation] { return generation->load(); },
                           [deck, deck_mu]() -> std::vector<TimerButton> {
                               // Collecting runs on the task's thread while the test may be
                               // replacing the deck.
                               std::lock_guard lk(*deck_mu);
                               return timer_buttons_collect(*deck);
                           }};
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, timers_task(r.table, r.state, source), boost::asio::detached);
    std::thread runner([&] { ioc.run(); });

    // Sleeps in real time and returns how many clock reads fell into the window. The rig's own
    // clock stays still throughout this test.
    auto passes_in = [&](std::chrono::milliseconds window) {
        int before = r.clock_reads->load();
        std::this_thread::sleep_for(window);
        return r.clock_reads->load() - before;
    };
    auto until = std::chrono::steady_clock::now() + 10s;
    while (r.clock_reads->load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_GT(r.clock_reads->load(), 0);  // the first pass
    // The table is empty, so after its first pass the task must sleep until it is notified.
    EXPECT_EQ(passes_in(1500ms), 0);

    {
        std::lock_guard lk(*deck_mu);
        *deck = Json{{"steps", {{{"action", "timer.stopwatch"}, {"settings", {{"name", "new"}}}}}}};
    }
    // Raised after the deck is in place. In the other order, a pass could see the new number and
    // still collect the old deck.
    ++*generation;
    r.table->changed->notify();  // as the hub's deck channel does
    until = std::chrono::steady_clock::now() + 10s;
    // key() only reads and does not publish, so the text can only come from the task.
    while (r.key("timer.new.text") != "0:00" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(r.key("timer.new.text"), "0:00");  // declared and published, not started

    // Called on the table directly and not through the rig's run(), which would publish from the
    // test. The verb itself has to wake the task.
    timer_run_verb(*r.table, "timer.stopwatch", {{"name", "new"}, {"do", "start"}});
    // Lets the wake-up pass before the counting window opens.
    std::this_thread::sleep_for(200ms);
    int running = passes_in(1000ms);
    EXPECT_GE(running, 7);  // a loaded machine may be a pass late
    EXPECT_LE(running, 12);

    // Stopping makes run() return even though the task is still waiting. The join must come before
    // the thread object is destroyed.
    ioc.stop();
    runner.join();
}

// ---- through the hub ----

Deck timer_deck() {
    // The countdown sits in a button's "down" trigger and is never pressed, so a "tea" timer at
    // 3:00 can only come from declaring the deck.
    Json doc = Json::parse(R"({"schema":2,"deck_id":"d","name":"D","pages":[{"page_id":"p","name":"P","tiles":[
        {"id":"t","kind":"button","label":"Tea",
         "triggers":{"down":[{"action":"timer.countdown","settings":{"name":"tea","minutes":3}}]}}]}]})");
    auto d = deck_read(std::move(doc));
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
    // A deck that fails to read is reported above, and an empty one is returned so that the helper
    // never dereferences an error.
    return d ? *d : Deck{};
}

Json hub_key(IntegrationHub& hub, std::string_view k) {
    return hub.state->with([&](StateTree& t) {
        // The value is copied out while the state is held, since the pointer refers into the tree.
        const Json* v = state_get(t, k);
        return v ? *v : Json("absent");
    });
}

// Takes its arguments by value so that they live in the coroutine's frame and outlast the caller's
// temporaries.
asio::awaitable<VerbResult> run_verb(HubHandle hub, std::string id, Json settings) {
    auto run_integration_verb_op = run_integration_verb(std::move(hub), std::move(id), std::move(settings));
    co_return co_await std::move(run_integration_verb_op);
}

TEST(Timers, RouterRunsTimerVerbsAndShowsThemAtOnce) {
    auto hub = integration_hub_new(state_handle_new(), EngineContext{}, std::nullopt, "/tmp/none", false);
    ASSERT_TRUE(hub);
    // No timers task runs in this test, so the keys checked below must have been published by the
    // router as part of the verb.
    auto r = run_for_result(run_verb(*hub, "timer.countdown", {{"name", "egg"}, {"minutes", 2}, {"do", "start"}}));
    EXPECT_TRUE(r);
    EXPECT_EQ(hub_key(**hub, "timer.egg.text"), "2:00");
    EXPECT_EQ(hub_key(**hub, "timer.egg.running"), true);
    // Whatever the settings, a timer step succeeds; the Bench's check names the problem.
    EXPECT_TRUE(run_for_result(run_verb(*hub, "timer.reset", {{"name", "Not A Name"}})));
    EXPECT_EQ(check_action_settings("timer.reset", {{"name", "Not A Name"}}), "name the timer (letters, numbers and _)");
    EXPECT_EQ(check_action_settings("timer.stopwatch", {{"name", "sw"}}), std::nullopt);
}

TEST(Timers, TaskLearnsTheHubsDeck) {
    auto hub = integration_hub_new(state_handle_new(), EngineContext{}, timer_deck(), "/tmp/none", false);
    ASSERT_TRUE(hub);
    boost::asio::io_context ioc;
    // Nothing notifies the task here: its first pass has to find the deck that the hub was built
    // with.
    boost::asio::co_spawn(ioc, timers_task(*hub), boost::asio::detached);
    std::thread runner([&] { ioc.run(); });
    auto until = std::chrono::steady_clock::now() + 3s;
    while (hub_key(**hub, "timer.tea.text") != "3:00" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(hub_key(**hub, "timer.tea.text"), "3:00");
    EXPECT_EQ(hub_key(**hub, "timer.tea.done"), false);
    ioc.stop();
    runner.join();
}

}  // namespace
