/*
 * Checks how a deck's automations are read from JSON and when a runner lets them run. The reading
 * tests pass a list through read or problem_of and look at what was kept, what was refused and
 * what was logged. The runner tests put a deck in a hub, move var.x with set_x and call tick with
 * made-up times, so edges and cooldowns are tested without sleeping. Order matters there: the
 * first tick after a deck change runs nothing, and a condition has to be false at one tick and
 * true at a later one to count as a rise. The last test leaves the ticking to the real task and
 * its timers.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "router/automation.hpp"
#include "hub/hub.hpp"
#include "support/deck_rig.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

using namespace morvik;
using namespace std::chrono_literals;

namespace {

// Each run of these steps adds 1 to var.runs, so that key tells how many times an automation ran.
const char* kCount = R"([{"action":"var.add","settings":{"name":"runs","by":1}}])";

// An empty steps text leaves the key out, which is a different input from "[]" (a list with
// nothing in it) and from null.
Json automation(std::string id, std::string when = "var.x > 3", std::string steps = kCount) {
    Json a = {{"id", std::move(id)}, {"when", std::move(when)}};
    if (!steps.empty()) a["steps"] = Json::parse(steps);
    return a;
}

// The fragment ends in a comma because it is spliced into the deck's JSON text with another member
// after it.
Deck deck_with_automations(const Json& list) {
    return deck_of("x", "[]", R"("automations":)" + list.dump() + ",");
}

// The cache is local, so no condition compiled for one read is there for the next.
AutomationsRead read(const Json& list) {
    ConditionCache cache;
    return automations_read(deck_with_automations(list), cache);
}

// Returns the reason logged after " not run: " (10 characters, hence at + 10). With no line or
// several it returns their number in brackets, so the caller's comparison fails and shows what
// happened. The automation must be one that is refused, since an accepted one fails the check on
// the list.
std::string problem_of(Json one) {
    LogCapture log;
    auto r = read(Json::array({std::move(one)}));
    EXPECT_TRUE(r.list.empty());
    auto lines = log.matching("[automation]");
    if (lines.size() != 1) return "(" + std::to_string(lines.size()) + " log lines)";
    std::string line = lines[0];
    size_t at = line.find(" not run: ");
    return at == std::string::npos ? line : line.substr(at + 10);
}

void set_x(IntegrationHub& hub, double v) {
    hub.state->with([&](StateTree& t) { set_user_key(t, "var.x", Json(v)); });
}

}  // namespace

TEST(AutomationsRead, RefusalsAndTheirTexts) {
    struct Case {
        Json automation;
        std::string want;
    };
    // Steps that are missing and steps that are null are told apart: the first gives "add what it
    // does", the second a parse error, which is checked by its prefix below.
    Json no_steps = automation("a");
    no_steps.erase("steps");
    Json null_steps = automation("a");
    null_steps["steps"] = nullptr;
    std::vector<Case> cases = {
        {automation("Caps"), "an automation's id is 1 to 64 of a-z, 0-9 and _"},
        {automation(std::string(65, 'a')), "an automation's id is 1 to 64 of a-z, 0-9 and _"},
        {Json{{"when", "var.x > 3"}, {"steps", Json::parse(kCount)}}, "an automation's id is 1 to 64 of a-z, 0-9 and _"},
        {automation("a", "   "), "choose what it waits for"},
        {no_steps, "add what it does"},
        {automation("a", "var.x > 3", "[]"), "add what it does"},
        {automation("a", "var.x > 3", R"([{"action":"deck.go_page","settings":{"page":"p"}}])"),
         "a page move needs a phone's press; an automation has none"},
        {automation("a", "var.x > 3", R"([{"action":"system.hold_keys","settings":{"keys":"ctrl+a"}}])"),
         "keys held down belong in the steps run when pressed (or held), which the lift lets go"},
        {automation("a", "var.x > 3", R"([{"action":"nope.verb"}])"), "action 'nope.verb' is not one this PC can run"},
    };
    for (const Case& c : cases) EXPECT_EQ(problem_of(c.automation), c.want) << c.automation.dump();
    // The text after the prefix is left unchecked, so a change in the detail of a parse error
    // doesn't break these two.
    EXPECT_TRUE(problem_of(null_steps).starts_with("its steps are not steps: "));
    EXPECT_TRUE(problem_of(automation("a", "var.x >")).starts_with("its condition: "));
}

TEST(AutomationsRead, OrderOffCountsCooldownsAndProblems) {
    Json list = Json::array();
    Json off = automation("off_one");
    off["on"] = false;
    off["id"] = "BAD but off";  // never reported
    list.push_back(off);
    Json zero = automation("zero");
    zero["cooldown_ms"] = 0;
    list.push_back(zero);
    Json text = automation("text");
    text["cooldown_ms"] = "5";
    list.push_back(text);
    Json neg = automation("neg");
    neg["cooldown_ms"] = -7;
    list.push_back(neg);
    Json big = automation("big");
    big["cooldown_ms"] = 2500;
    list.push_back(big);
    list.push_back(automation("broken", " "));
    // Six elements are in the list by now, so this adds a6 to a63 and fills it to exactly 64. The
    // limit goes by place in the list: the one that is off and the broken one use up places too,
    // otherwise sixty_fifth would still fit.
    for (int i = int(list.size()); i < 64; ++i) list.push_back(automation("a" + std::to_string(i)));
    list.push_back(automation("sixty_fifth"));
    // Being off also wins over the limit: this one stands in place 66 and yet adds no problem and
    // no log line.
    Json off_late = automation("off_late");
    off_late["on"] = false;
    list.push_back(off_late);

    LogCapture log;
    auto r = read(list);
    ASSERT_EQ(r.list.size(), 62u);  // 66 elements: two off, one broken, one past 64
    EXPECT_EQ(r.list[0].id, "zero");
    // A cooldown of 0 is raised to 100 ms, while a value that isn't a non-negative integer, such
    // as "5" or -7, gives 1000 ms.
    EXPECT_EQ(r.list[0].cooldown_ms, 100u);
    EXPECT_EQ(r.list[1].cooldown_ms, 1000u);
    EXPECT_EQ(r.list[2].cooldown_ms, 1000u);  // a negative number is not an integer here
    EXPECT_EQ(r.list[3].cooldown_ms, 2500u);
    EXPECT_EQ(r.list[0].when, "var.x > 3");
    EXPECT_EQ(r.problems.size(), 2u);
    EXPECT_TRUE(r.problems.contains("broken"));
    EXPECT_TRUE(r.problems.contains("sixty_fifth"));
    auto lines = log.matching("[automation]");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("'broken' not run: choose what it waits for"), std::string::npos);
    EXPECT_NE(lines[1].find("'sixty_fifth' not run: a deck runs at most 64 automations"), std::string::npos);
}

TEST(AutomationRunner, ARepeatedIdIsRefusedAndRunsOnlyOnce) {
    // Two automations of one id would share one edge memory: each tick one
    // stores false, the other sees a rise, and it runs at every cooldown.
    Json list = Json::array({automation("dup", "var.x > 3"), automation("dup", "var.x < 100"), automation("other")});
    LogCapture log;
    auto r = read(list);
    ASSERT_EQ(r.list.size(), 2u);
    EXPECT_EQ(r.list[0].when, "var.x > 3");
    EXPECT_EQ(r.list[1].id, "other");
    ASSERT_TRUE(r.problems.contains("dup"));
    EXPECT_EQ(r.problems.at("dup"), "another automation in this deck already has its id");
    EXPECT_EQ(log.matching("'dup' not run: another automation in this deck already has its id").size(), 1u);

    auto hub = hub_with_deck(deck_with_automations(list));
    set_x(*hub, 5);
    AutomationRunner runner;
    auto t0 = std::chrono::steady_clock::time_point(1h);
    // This tick reads the deck and notes that the condition is true already, so the ticks that
    // follow have no rise to act on.
    runner.tick(*hub, t0);
    size_t runs = 0;
    // Nothing has run yet, so no cooldown is holding a run back during these four seconds: the
    // zero comes from the missing rise alone.
    for (int i = 1; i <= 40; ++i) runs += runner.tick(*hub, t0 + i * 100ms).size();
    EXPECT_EQ(runs, 0u);  // x stays at 5: nothing rises
}

// A step that calls a saved flow is replaced by the flow's own steps while reading, so the first
// step of the result is var.add and not logic.run_flow.
TEST(AutomationsRead, SavedFlowsAreInlined) {
    Deck deck = deck_of("x", "[]",
                        R"("flows":[{"id":"f","name":"F","steps":[{"action":"var.add","settings":{"name":"n","by":1}}]}],)"
                        R"("automations":[{"id":"a","when":"var.x > 3","steps":[{"action":"logic.run_flow","settings":{"flow":"f"}}]}],)");
    ConditionCache cache;
    auto r = automations_read(deck, cache);
    // On failure the first problem is printed; the test for empty keeps begin() from being read
    // when there is none.
    ASSERT_EQ(r.list.size(), 1u) << (r.problems.empty() ? "" : r.problems.begin()->second);
    EXPECT_EQ(r.list[0].steps.at(0).action, "var.add");
}

TEST(AutomationRunner, RisingEdgesCooldownAndReload) {
    Json b = automation("b", "var.x > 3");
    b["cooldown_ms"] = 500;
    auto hub = hub_with_deck(deck_with_automations(Json::array({b})));
    set_x(*hub, 5);  // true before the deck is read
    AutomationRunner r;
    auto t0 = std::chrono::steady_clock::time_point(1h);
    EXPECT_TRUE(r.tick(*hub, t0).empty());  // the reload tick runs nothing
    EXPECT_TRUE(r.tick(*hub, t0 + 50ms).empty());  // already true: no edge
    set_x(*hub, 0);
    EXPECT_TRUE(r.tick(*hub, t0 + 100ms).empty());
    set_x(*hub, 4);
    LogCapture log;
    auto run = r.tick(*hub, t0 + 150ms);
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0]->id, "b");
    EXPECT_EQ(log.matching("[automation] 'b' runs: var.x > 3 became true").size(), 1u);
    EXPECT_TRUE(r.tick(*hub, t0 + 200ms).empty());  // still true: no new edge
    // False and true again within the cooldown: the second rise is lost.
    set_x(*hub, 0);
    // The runner sees var.x at ticks and not in between, so without this tick the 0 would go
    // unnoticed and the 9 would be no rise.
    r.tick(*hub, t0 + 250ms);
    set_x(*hub, 9);
    // 150 ms after the run at 150 ms, well inside the 500 ms cooldown.
    EXPECT_TRUE(r.tick(*hub, t0 + 300ms).empty());
    set_x(*hub, 0);
    r.tick(*hub, t0 + 650ms);
    set_x(*hub, 9);
    EXPECT_EQ(r.tick(*hub, t0 + 700ms).size(), 1u);  // 550 ms after the run
    // A new deck resets the edges: true at that moment does not run.
    deck_swap(*hub, deck_with_automations(Json::array({b})));
    // The last run was 1300 ms ago, so the cooldown is over; what stops a run is that var.x is
    // still 9 when the new deck is read.
    EXPECT_TRUE(r.tick(*hub, t0 + 2s).empty());
    EXPECT_TRUE(r.tick(*hub, t0 + 3s).empty());
    set_x(*hub, 0);
    r.tick(*hub, t0 + 4s);
    set_x(*hub, 9);
    EXPECT_EQ(r.tick(*hub, t0 + 5s).size(), 1u);
    // Each distinct condition was compiled once.
    EXPECT_EQ(hub->conditions.size(), 1u);
}

// The handle is taken by value so that the coroutine's frame holds its own copy across the waits.
boost::asio::awaitable<void> watch_automation(HubHandle hub) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, automation_runner(hub), boost::asio::detached);
    boost::asio::steady_timer t(ex);
    t.expires_after(100ms);  // a deck without automations: the runner waits for the next deck
    auto wait_op = t.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait_op);
    // Set before the swap, so that the reload tick sees the condition false and the later 7 is a
    // rise.
    set_x(*hub, 0);
    deck_swap(*hub, deck_with_automations(Json::array({automation("count")})));
    t.expires_after(120ms);  // the reload tick and one more at the 50 ms pace
    auto wait_op2 = t.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait_op2);
    set_x(*hub, 7);
    // Room for about three ticks at the 50 ms pace. var.x stays at 7 meanwhile, so a count above 1
    // would mean a run without a rise.
    t.expires_after(150ms);
    auto wait_op3 = t.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait_op3);
    // Either number type is accepted: what matters is the count of one.
    EXPECT_TRUE(state_value_equal(state_key(*hub, "var.runs"), Json(1.0)) ||
                state_value_equal(state_key(*hub, "var.runs"), Json(uint64_t(1))))
        << state_key(*hub, "var.runs").dump();
}

TEST(AutomationRunner, TheTaskRunsTheStepsOnARise) {
    auto hub = hub_with_deck(deck_of("x"));
    run_async(watch_automation(hub));
}
