/*
 * Checks the walker that runs a button's list of steps, and the helpers that check, flatten and
 * describe such lists. A StepCursor keeps the place in the list, and steps_walk is called on it
 * again and again. The walker carries out variable and logic steps itself, on the hub's state, and
 * returns when its caller has something to do or know: an action to perform, a wait, a failure, a
 * cut at the host's stop, or the end. The Logic fixture turns those outcomes into short texts, so
 * a test can compare a whole run with a list of strings, and reads the state afterwards.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "router/logic.hpp"
#include "deck/logic_check.hpp"
#include "support/log_capture.hpp"
#include "support/json_text.hpp"

using namespace morvik;

namespace {

// Text that doesn't parse is recorded as a failure and gives an empty list, so the test goes on
// without reading a result that isn't there.
std::vector<deck::Action> steps(std::string_view text) {
    auto r = actions_deserialize(J(text));
    EXPECT_TRUE(r.has_value()) << text;
    return r ? *r : std::vector<deck::Action>{};
}

// GoogleTest builds a new fixture object for each test, so variables, hold counts and run tokens
// left by one test don't reach the next.
struct Logic : ::testing::Test {
    HubHandle hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);

    void set(std::string_view key, Json v) {
        hub->state->with([&](StateTree& t) { state_set(t, key, std::move(v)); });
    }
    Json get(std::string_view key) {
        // The value is copied while the state is held, since the pointer is into the tree and
        // other threads may change it afterwards. A missing key comes back as the text "<absent>",
        // which lets tests compare it like a value.
        return hub->state->with([&](StateTree& t) {
            const Json* v = state_get(t, key);
            return v ? *v : Json("<absent>");
        });
    }
    // Walks to the end, as text: each action's id, each wait as "wait N".
    std::vector<std::string> walk(StepCursor& c, size_t limit = 100000) {
        std::vector<std::string> out;
        // The limit ends the loop for a list that would go on and on. A cut doesn't leave the
        // loop; the next walk then reports the end.
        while (out.size() < limit) {
            StepOutcome o = steps_walk(c, *hub);
            if (std::holds_alternative<StepEnd>(o)) break;
            // A StepFailed has no branch here: it reaches the std::get of an action, which throws
            // and so fails the test. Tests that expect a failure call steps_walk themselves.
            if (auto* w = std::get_if<StepWait>(&o))
                out.push_back("wait " + std::to_string(w->ms));
            else if (auto* cut = std::get_if<StepCut>(&o))
                out.push_back("cut " + std::to_string(cut->place) + " " + cut->action);
            else
                out.push_back(std::get<deck::Action>(o).action);
        }
        return out;
    }
    // The owner is the button the list belongs to: it picks the tile state a cycle uses, the hold
    // count while_held looks at and the token logic.stop raises.
    std::vector<std::string> run(std::string_view list, std::string owner = "btn") {
        StepCursor c = steps_cursor_new(std::move(owner), steps(list));
        return walk(c);
    }
    using V = std::vector<std::string>;
};

// A value the saved variables have no room for is not set: the step fails
// with the reason, and the rest of the list does not run.
TEST_F(Logic, AValueTheSavedVariablesHaveNoRoomForStopsTheList) {
    // Fills the saved variables to just under their limit, so that even a one-letter text or a
    // single number no longer fits.
    hub->state->with([](StateTree& t) {
        ASSERT_TRUE(set_user_key(t, "text.big", std::string(kSavedValuesTextMost - 15, 'x')));
    });
    for (std::string_view step : {R"({"action":"var.set_text","settings":{"name":"more","text":"y"}})",
                                  R"({"action":"var.append_text","settings":{"name":"more","text":"y"}})",
                                  R"({"action":"var.add","settings":{"name":"more","by":1}})"}) {
        SCOPED_TRACE(step);
        // The same name lands under a different prefix by verb: var.add writes var.more, the two
        // text verbs text.more.
        const std::string key = std::string(step.find("var.add") != std::string_view::npos ? "var" : "text") + ".more";
        StepCursor c = steps_cursor_new(
            "btn", steps("[" + std::string(step) + R"(,{"action":"var.set","settings":{"name":"after","value":1}},
                                                      {"action":"obs.scene","settings":{"scene":"S"}}])"));
        StepOutcome o = steps_walk(c, *hub);
        ASSERT_TRUE(std::holds_alternative<StepFailed>(o));
        EXPECT_EQ(std::get<StepFailed>(o).text,
                  key + " was not set: the saved variables would take more than 64.0 MiB, the most values.json holds");
        // The end comes at once, with neither a second failure nor obs.scene, which shows that
        // var.set was not even tried after the failure.
        EXPECT_TRUE(std::holds_alternative<StepEnd>(steps_walk(c, *hub)));
        EXPECT_EQ(get(key), Json("<absent>"));
        EXPECT_EQ(get("var.after"), Json("<absent>"));
    }
    // A text cleared takes no room, and goes through.
    EXPECT_EQ(run(R"([{"action":"var.clear_text","settings":{"name":"big"}},{"action":"obs.scene","settings":{"scene":"S"}}])"),
              V{"obs.scene"});
}

TEST_F(Logic, VariablesFollowTheirRules) {
    set("text.t", "x");
    // One list holds the good and the bad steps on purpose: the refused name "Bad" doesn't stop
    // it, as the later steps on "big" still write. The second 1e308 would bring the sum past the
    // largest double, so the first sum stays.
    run(R"([{"action":"var.add","settings":{"name":"a","by":2.5}},
            {"action":"var.add","settings":{"name":"t","by":1}},
            {"action":"var.set","settings":{"name":"s","value":"7"}},
            {"action":"var.set","settings":{"name":"n","value":-3}},
            {"action":"var.toggle","settings":{"name":"n"}},
            {"action":"var.toggle","settings":{"name":"z"}},
            {"action":"var.set","settings":{"name":"Bad","value":1}},
            {"action":"var.add","settings":{"name":"big","by":1e308}},
            {"action":"var.add","settings":{"name":"big","by":1e308}}])");
    EXPECT_TRUE(state_value_equal(get("var.a"), Json(2.5)));
    EXPECT_TRUE(state_value_equal(get("var.t"), Json(1.0)));  // a text key of another name: starts from 0
    EXPECT_TRUE(state_value_equal(get("var.s"), Json(0.0)));  // a value given as text writes 0
    EXPECT_TRUE(state_value_equal(get("var.n"), Json(0.0)));  // toggle of -3
    EXPECT_TRUE(state_value_equal(get("var.z"), Json(1.0)));  // toggle of nothing
    EXPECT_EQ(get("var.Bad"), Json("<absent>"));
    EXPECT_TRUE(state_value_equal(get("var.big"), Json(1e308)));  // the infinite sum wrote nothing
}

TEST_F(Logic, TextsAreCutAt200CharactersAndRenderPlaceholders) {
    set("text.t", std::string(195, 'a'));
    set("var.n", 4.0);
    run(R"([{"action":"var.append_text","settings":{"name":"t","text":"éééééééééé"}},
            {"action":"var.set_text","settings":{"name":"u","text":"n={var.n}"}},
            {"action":"var.set_text","settings":{"name":"w","text":"{broken"}},
            {"action":"var.clear_text","settings":{"name":"v","text":"ignored"}}])");
    // The limit counts characters, not bytes. 195 plus five é make 200 characters but 205 bytes; a
    // cut at 200 bytes would fall in the middle of the third é.
    EXPECT_EQ(get("text.t"), Json(std::string(195, 'a') + "ééééé"));
    EXPECT_EQ(get("text.u"), Json("n=4"));
    // A brace that is not closed is no placeholder, and the text is kept as written.
    EXPECT_EQ(get("text.w"), Json("{broken"));
    // Clearing writes an empty text, so the key exists afterwards; the text given in the settings
    // has no effect.
    EXPECT_EQ(get("text.v"), Json(""));
}

TEST_F(Logic, StepsFromSeveralSurfacesAtOnceLoseNoTurn) {
    // Four surfaces pressing at once: every count, every appended piece and
    // every turn of the cycle is kept.
    std::string cycle = R"([{"action":"var.add","settings":{"name":"c","by":1}},
        {"action":"logic.cycle","settings":{"lists":[
        [{"action":"obs.scene"}],[{"action":"obs.record"}],[{"action":"obs.stream"}]]}}])";
    std::string append = R"([{"action":"var.append_text","settings":{"name":"t","text":"a"}}])";
    constexpr int kThreads = 4, kRounds = 1500;
    // Sized before the threads start, and each thread writes its own element, so the counting
    // needs no lock.
    std::vector<std::map<std::string, int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                for (const auto& a : run(cycle)) ++seen[i][a];
                // 4 threads times 50 rounds append 200 letters, exactly the most a text holds, so
                // one lost letter would show as a shorter text.
                if (r < 50) run(append);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::map<std::string, int> total;
    for (const auto& m : seen)
        for (const auto& [a, n] : m) total[a] += n;
    // 4 times 1500 is 6000 turns over three lists, 2000 for each. Two threads reading the same
    // position would run the same list twice and upset these numbers.
    EXPECT_EQ(total, (std::map<std::string, int>{{"obs.record", 2000}, {"obs.scene", 2000}, {"obs.stream", 2000}}));
    EXPECT_TRUE(state_value_equal(get("var.c"), Json(6000.0))) << get("var.c");
    EXPECT_EQ(get("text.t"), Json(std::string(200, 'a')));
}

TEST_F(Logic, IfTakesThenOrElse) {
    set("var.x", 5.0);
    // Braces are doubled because the text goes through fmt::format; the single pair is where the
    // condition goes.
    auto if_step = [](std::string_view when) {
        return fmt::format(R"([{{"action":"logic.if","settings":{{"when":"{}",
            "then":[{{"action":"obs.scene"}}],"else":[{{"action":"obs.record"}}]}}}},{{"action":"obs.stream"}}])",
                           when);
    };
    // obs.stream follows in both cases: after the chosen branch the walk goes back to the list
    // that holds the if.
    EXPECT_EQ(run(if_step("var.x > 3")), (V{"obs.scene", "obs.stream"}));
    EXPECT_EQ(run(if_step("var.x > 9")), (V{"obs.record", "obs.stream"}));
    EXPECT_EQ(run(if_step("var.x >")), (V{"obs.record", "obs.stream"}));  // does not compile: else
    // A condition is compiled once per distinct text.
    size_t before = hub->conditions.size();
    run(if_step("var.x > 3"));
    EXPECT_EQ(hub->conditions.size(), before);
    hub->state->with([&](StateTree& t) {
        EXPECT_TRUE(condition_eval("var.x > 3", t, hub->conditions));
        EXPECT_FALSE(condition_eval("var.x > 3 and var.missing", t, hub->conditions));  // missing: unknown
        EXPECT_FALSE(condition_eval("", t, hub->conditions));
    });
    // Two of the three texts were new, the one with var.missing and the empty one, so an empty
    // condition takes an entry as well.
    EXPECT_EQ(hub->conditions.size(), before + 2);
}

// The stored number is the index of the list to run next, and the walk writes the index it ran
// plus one. With three lists, 2 runs the third and writes 3. A number past the end doesn't wrap by
// remainder: 7 runs the first list, not the second. A fraction is cut off, so 1.9 counts as 1, and
// a negative or missing position starts at the first list.
TEST_F(Logic, CycleRunsTheListAfterThePosition) {
    std::string cycle = R"([{"action":"logic.cycle","settings":{"lists":[
        [{"action":"obs.scene"}],[{"action":"obs.record"}],[{"action":"obs.stream"}]]}}])";
    struct Case {
        std::optional<Json> position;
        std::string runs;
        uint64_t written;
    };
    for (const Case& c : std::vector<Case>{{Json(2), "obs.stream", 3},
                                           {Json(7), "obs.scene", 1},
                                           {std::nullopt, "obs.scene", 1},
                                           {Json(-4.0), "obs.scene", 1},
                                           {Json(1.9), "obs.record", 2}}) {
        // A new hub per case, because the position written by one case would otherwise be the
        // start of the next, above all for the case without a position.
        hub = hub_with_tables(state_handle_new(), EngineContext{}, {}, false);
        if (c.position) set("tile.btn.state", *c.position);
        EXPECT_EQ(run(cycle), (V{c.runs}));
        EXPECT_TRUE(state_value_equal(get("tile.btn.state"), Json(c.written))) << get("tile.btn.state");
    }
}

TEST_F(Logic, RepeatsPassAndPause) {
    // The pause stands between passes: three passes have two waits, and none comes after the last
    // one.
    EXPECT_EQ(run(R"([{"action":"logic.repeat","settings":{"times":3,"every_ms":100,
                       "steps":[{"action":"obs.scene"}]}},{"action":"obs.stream"}])"),
              (V{"obs.scene", "wait 100", "obs.scene", "wait 100", "obs.scene", "obs.stream"}));
    // More than 1000 passes are cut to 1000, and 0 is raised to one pass. Without every_ms no wait
    // is returned between passes.
    auto many = run(R"([{"action":"logic.repeat","settings":{"times":5000,"steps":[{"action":"obs.scene"}]}}])");
    EXPECT_EQ(many.size(), 1000u);
    EXPECT_EQ(run(R"([{"action":"logic.repeat","settings":{"times":0,"steps":[{"action":"obs.scene"}]}}])"),
              (V{"obs.scene"}));
}

TEST_F(Logic, WhileHeldRunsOnlyWhileHeld) {
    std::string list = R"([{"action":"logic.while_held","settings":{"every_ms":10,"steps":[{"action":"obs.scene"}]}},
                           {"action":"obs.stream"}])";
    EXPECT_EQ(run(list), (V{"obs.stream"}));  // nobody holds it
    hub->hold_counts.with([](auto& m) { m["btn"] = 1; });
    StepCursor c = steps_cursor_new("btn", steps(list));
    EXPECT_EQ(std::get<deck::Action>(steps_walk(c, *hub)).action, "obs.scene");
    EXPECT_EQ(std::get<StepWait>(steps_walk(c, *hub)).ms, 50u);  // the larger of every_ms and 50
    EXPECT_EQ(std::get<deck::Action>(steps_walk(c, *hub)).action, "obs.scene");
    // Let go after the second pass has given its action. The hold is looked at before the next
    // pause, so the walk goes straight on to obs.stream without another wait.
    hub->hold_counts.with([](auto& m) { m.erase("btn"); });
    EXPECT_EQ(walk(c), (V{"obs.stream"}));
}

TEST_F(Logic, StopRaisesTheGenerationAndWaitsYield) {
    // Without a button the stop is for the list's own owner. It raises that token but doesn't end
    // this walk, or the second stop would not have reached "other".
    run(R"([{"action":"logic.stop"},{"action":"logic.stop","settings":{"button":"other"}}])");
    EXPECT_EQ(run_token_of(*hub, "btn"), 1u);
    EXPECT_EQ(run_token_of(*hub, "other"), 1u);
    // A wait that is missing or over the limit becomes 0 and not the nearest allowed value, so
    // 60001 doesn't wait at all. Verbs the walker doesn't handle itself, even unknown ones, are
    // handed to the caller as actions.
    EXPECT_EQ(run(R"([{"action":"deck.wait","settings":{"ms":250}},{"action":"deck.wait"},
                      {"action":"deck.wait","settings":{"ms":60001}},{"action":"morvik.mixer.toggle_mute"},
                      {"action":"logic.run_flow","settings":{"flow":"f"}},{"action":"nope.x"}])"),
              (V{"wait 250", "wait 0", "wait 0", "morvik.mixer.toggle_mute", "logic.run_flow", "nope.x"}));
    EXPECT_EQ(run("[]"), V{});
}

// The worst list the check lets through: four nested repeats of 1000 passes
// without a pause. No walk may hold its thread for long, and the run stops.
TEST_F(Logic, NestedRepeatsWithoutPausesNeverHoldAThread) {
    std::string inner = R"({"action":"var.add","settings":{"name":"spin","by":1}})";
    // Each round wraps the list in one more repeat, so the full run would be 1000 to the fourth
    // power, or a million million, additions.
    for (int i = 0; i < 4; ++i)
        inner = fmt::format(R"({{"action":"logic.repeat","settings":{{"times":1000,"steps":[{}]}}}})", inner);
    auto list = steps("[" + inner + "]");
    bool waited = false;
    // Proves the premise: the check has nothing against this list, so the walker itself has to
    // bound the run.
    EXPECT_EQ(steps_check(list, "down", 0, waited, [](auto, auto&) { return std::nullopt; }), std::nullopt);

    LogCapture log;
    StepCursor c = steps_cursor_new("btn", list);
    size_t yields = 0;
    for (;;) {
        StepOutcome o = steps_walk(c, *hub);
        if (std::holds_alternative<StepEnd>(o)) break;
        ASSERT_EQ(std::get<StepWait>(o).ms, 0u);  // the walk gave its thread back
        ++yields;
        // Ends the test if the run doesn't stop by itself, in place of looping for good.
        ASSERT_LT(yields, 1000u);
    }
    // With a limit of a million steps, more than 100 yields means that a walk does fewer than
    // about 10000 steps on average before it returns.
    EXPECT_GT(yields, 100u);
    double spun = get("var.spin").get<double>();
    EXPECT_GT(spun, 100000.0);
    // Below a million, because the repeats use up part of the same allowance as the additions.
    EXPECT_LT(spun, 1000000.0);
    EXPECT_EQ(log.matching("[surface] btn: stopped after 1000000 logic steps").size(), 1u);
}

// At the host's stop: once the stop no longer waits for the work under way a
// run starts no further step, and once the saved values are closed for the
// last save no step changes one; either way the walk says where it stopped,
// and what is left of a run is named without running it.
TEST_F(Logic, AtTheStopARunEndsAtTheGateAndSaysWhere) {
    const std::string list = R"([{"action":"var.add","settings":{"name":"a","by":1}},{"action":"obs.scene"},
        {"action":"logic.repeat","settings":{"times":3,"every_ms":100,"steps":[{"action":"var.add","settings":{"name":"r","by":1}}]}},
        {"action":"var.add","settings":{"name":"z","by":1}}])";
    StepCursor c = steps_cursor_new("btn", steps(list));
    // The first walk does var.add on "a" by itself and returns at the first step that needs the
    // caller.
    EXPECT_EQ(std::get<deck::Action>(steps_walk(c, *hub)).action, "obs.scene");
    EXPECT_EQ(std::get<StepWait>(steps_walk(c, *hub)).ms, 100u);  // the repeat's first pass, then its pause
    // Asleep in the repeat's pause: its next pass is what a stop would cut.
    std::optional<StepCut> next = steps_next_cut(c);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->action, "var.add");
    // The place is counted from 1 within the innermost list: var.add is the first step of the
    // repeat, although the repeat is third in the outer list.
    EXPECT_EQ(next->place, 1u);
    EXPECT_FALSE(steps_next_cut(steps_cursor_new("btn", steps("[]"))).has_value());

    // The saved values closed: a variable step leaves its value and ends the run.
    hub->state->with([](StateTree& t) { t.saved_values_closed = true; });
    EXPECT_EQ(walk(c), (V{"cut 1 var.add"}));
    // 1 is from the pass before the pause; the pass that was cut added nothing.
    EXPECT_EQ(get("var.r"), Json(1.0));
    // A cut empties the cursor, so walking it again can't pick the run up after the gate.
    EXPECT_TRUE(c.frames.empty());
    for (std::string_view text : {R"([{"action":"logic.if","settings":{"when":"1 > 0","then":[
                                      {"action":"var.set_text","settings":{"name":"t","text":"x"}}],"else":[]}}])",
                                  R"([{"action":"var.append_text","settings":{"name":"t","text":"x"}}])",
                                  R"([{"action":"var.clear_text","settings":{"name":"t"}}])",
                                  R"([{"action":"var.toggle","settings":{"name":"a"}}])"}) {
        std::vector<std::string> got = run(text);
        ASSERT_EQ(got.size(), 1u) << text;
        // Just the start is compared, since the verb that follows differs from list to list.
        EXPECT_EQ(got[0].substr(0, 6), "cut 1 ") << text;
    }
    EXPECT_EQ(get("text.t"), Json("<absent>"));
    EXPECT_EQ(get("var.a"), Json(1.0));
    // What is not a saved value still runs: a cycle's turn, an action.
    EXPECT_EQ(run(R"([{"action":"logic.cycle","settings":{"lists":[[{"action":"obs.scene"}]]}}])"), (V{"obs.scene"}));

    // The stop no longer waits: no step starts, logic or action.
    hub->state->with([](StateTree& t) { t.saved_values_closed = false; });
    // Closes the gate with no time given for work under way, after which the walker may start
    // nothing new.
    hub->taking.close_and_drain(std::chrono::milliseconds(0));
    EXPECT_EQ(run(R"([{"action":"obs.scene"}])"), (V{"cut 1 obs.scene"}));
    // The cut names logic.random and not obs.scene: the gate is looked at before the step picks
    // one of its lists.
    EXPECT_EQ(run(R"([{"action":"logic.random","settings":{"lists":[[{"action":"obs.scene"}]]}}])"),
              (V{"cut 1 logic.random"}));
    EXPECT_EQ(steps_cut_text(StepCut{"var.add", 3}),
              "The host was stopping, so this stopped before its step 3 ('var.add'): what came before it was done, "
              "that step and the rest were not.");
    // Step 1 has nothing before it: no text says it was done.
    EXPECT_EQ(steps_cut_text(StepCut{"var.add", 1}),
              "The host was stopping, so this stopped before its step 1 ('var.add'): that step and the rest were not.");
    // Unlike a cut, this is about a step that was already sent, so the text must not say it wasn't
    // done. As above, step 1 makes no mention of earlier steps.
    EXPECT_EQ(steps_stop_unconfirmed("rec", StepCut{"obs.record", 1}),
              "The host was stopping, so this didn't wait for its step 1 ('obs.record') to be confirmed: that step was "
              "sent.");
    EXPECT_EQ(steps_stop_unconfirmed("rec", StepCut{"obs.record", 2}),
              "The host was stopping, so this didn't wait for its step 2 ('obs.record') to be confirmed: that step was "
              "sent, and what came before it was done.");
}

TEST_F(Logic, BranchesKeysAndFlattening) {
    // The steps after the first carry settings of the wrong shape on purpose: a null list, lists
    // given as an object, a step without an action and a name in capitals.
    auto s = steps(R"([{"action":"logic.if","settings":{"when":"x","then":[{"action":"obs.scene"},
                         {"action":"logic.repeat","settings":{"steps":[{"action":"var.set","settings":{"name":"q"}}]}}]}},
                       {"action":"logic.cycle","settings":{"lists":[null,[{"action":"a.b"}]]}},
                       {"action":"logic.random","settings":{"lists":{"x":1}}},
                       {"action":"logic.repeat","settings":{"steps":[{"nope":1}]}},
                       {"action":"var.set_text","settings":{"name":"T"}}])");
    std::vector<std::string> flat;
    for (const auto& a : steps_flatten(s)) flat.push_back(a.action);
    // A step comes before the steps inside it, at every depth. Branches that can't be read add
    // nothing, but the step that holds them stays in the result.
    EXPECT_EQ(flat, (V{"logic.if", "obs.scene", "logic.repeat", "var.set", "logic.cycle", "a.b", "logic.random",
                       "logic.repeat", "var.set_text"}));
    EXPECT_EQ(branch_parse(s[2]).error().message(), "a toggle needs its lists");
    EXPECT_TRUE(branch_parse(s[3]).error().message().starts_with("its steps are not steps: "));
    // A cycle writes its position under its owner's tile, which is why the owner is passed in.
    EXPECT_EQ(step_written_key("btn", s[1]), "tile.btn.state");
    EXPECT_EQ(step_written_key("btn", steps(R"([{"action":"var.add","settings":{"name":"q"}}])")[0]), "var.q");
    EXPECT_EQ(step_written_key("btn", steps(R"([{"action":"var.clear_text","settings":{"name":"q"}}])")[0]),
              "text.q");
    // "T" is no valid variable name, so the step has no key to write. The if below has none
    // either: what the steps in its branches write is not counted as its own.
    EXPECT_EQ(step_written_key("btn", s[4]), std::nullopt);
    EXPECT_EQ(step_written_key("btn", s[0]), std::nullopt);
}

TEST(LogicVerbs, Recognisers) {
    EXPECT_TRUE(is_var_name("a_1"));
    EXPECT_FALSE(is_var_name(std::string(33, 'a')));
    EXPECT_FALSE(is_var_name(""));
    EXPECT_EQ(json_integer(J("5")), 5u);
    // The number has to be written as a non-negative integer: 5.0 and 5e0 have the same value as 5
    // but are read as floating point, and are refused.
    for (auto t : {"5.0", "-5", "5e0", "\"5\""}) EXPECT_EQ(json_integer(J(t)), std::nullopt) << t;
}

}  // namespace
