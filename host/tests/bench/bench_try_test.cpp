// Bench tries: the refusals in their order, the run, and the put-back; "act"
// and "press"; the tile busy counts and voice answers of the press road.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/deck_requests.hpp"
#include "bench/tries.hpp"
#include "surface/session_table.hpp"
#include "router/action_text.hpp"
#include "router/logic.hpp"
#include "hub/hub.hpp"
#include "support/hub_rig.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "pages/compile.hpp"
#include "surface/press_task.hpp"

using namespace morvik;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

Json act(std::string verb, Json settings = Json::object()) { return Json{{"action", verb}, {"settings", settings}}; }

Json tile(std::string id, Json triggers, std::string kind = "button") {
    return Json{{"id", id}, {"kind", kind}, {"triggers", triggers}};
}

// Wraps the tiles in a one-page deck and sends it through deck_read, so the tests work on tiles as
// the reader makes them, not on hand-built structs. The tiles land on pages[0] in the order given.
Deck deck_of(Json tiles) {
    Json doc = {{"schema", 2}, {"name", "D"},
                {"pages", Json::array({Json{{"page_id", "main"}, {"name", "Main"}, {"kind", "custom"}, {"tiles", tiles}}})}};
    auto d = deck_read(doc);
    EXPECT_TRUE(d) << d.error().what();
    return *d;
}

// Holds a hub whose engine is just a queue: commands pile up in `commands` and nothing answers
// them, so a test that needs the engine's reaction writes the new state itself. `ioc` is declared
// first because the queue runs on its executor and must go before it.
struct TryRig {
    asio::io_context ioc;
    HubHandle hub;
    ChannelReceiver<EngineCommand> commands;
    TryRig() {
        auto [h, rx] = hub_with_engine_queue(ioc.get_executor());
        hub = std::move(h);
        commands = std::move(rx);
        // The state starts as if the engine had already reported, with channel 0 not muted. That
        // false is the value the put-back must later restore.
        hub->state->with([](StateTree& t) {
            t.snapshotted = true;
            state_set(t, "mixer.ch.0.muted", false);
        });
    }
    // The saved and the live deck share one object, so code that reads either finds the same
    // tiles.
    void deck(Json tiles) {
        Deck d = deck_of(std::move(tiles));
        auto shared = std::make_shared<const Deck>(std::move(d));
        hub->saved_deck.set(SavedDeck{shared, "r", 0});
        hub->live_deck.set(shared);
    }
    // `back` is the real delay before the put-back, kept short for the tests. The reply's
    // "back_in_ms" doesn't follow it and says 3000 even when 100 or 300 ms is passed.
    Json run_try(std::string id, std::chrono::milliseconds back = 100ms) {
        std::optional<Json> out;
        run_async(ioc, store_result(bench_try(hub, id, back), &out));
        return *out;
    }
    // Empties the queue, so each call returns only what was sent since the call before. The tests
    // use that to tell a try's own commands from its undo.
    std::vector<std::string> sent() {
        std::vector<std::string> verbs;
        std::optional<EngineCommand> c;
        while (commands.try_receive(c) == TryReceive::value) verbs.push_back(json_dump(*c));
        return verbs;
    }
    // Lets the put-back task run its course.
    void wait(std::chrono::milliseconds ms) {
        // The put-back runs on `ioc`, so the time must pass inside its loop: a plain thread sleep
        // here would leave it standing. The delay is a parameter, which the coroutine copies into
        // its own frame, and not a capture, which would stay in the closure.
        run_async(ioc, [](std::chrono::milliseconds d) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, d);
            auto wait_op = t.async_wait(asio::use_awaitable);
            co_await std::move(wait_op);
        }(ms));
    }
};

}  // namespace

TEST(BenchTry, RefusalsInTheirOrder) {
    TryRig rig;
    // One tile for each reason to refuse, each otherwise as plain as possible. "fad" carries the
    // same mute action as "mute", so its refusal can only come from its kind.
    rig.deck(Json::array({
        tile("pg", {{"down", {act("deck.next_page")}}}),
        tile("empty", Json::object()),
        Json{{"id", "drawer"}, {"kind", "button"}, {"opens", "d1"}},
        tile("fad", {{"down", {act("morvik.mixer.toggle_mute", {{"ch", 0}})}}}, "fader"),
        tile("rep", {{"down", {act("logic.repeat", {{"times", 2}, {"steps", Json::array()}})}}}),
        tile("osc", {{"down", {act("osc.send", {{"address", "/x"}})}}}),
        tile("hk", {{"down", {act("system.hold_keys", {{"keys", "ctrl+a"}})}}}),
        tile("odd", {{"down", {act("foo.bar")}}}),
        tile("noundo", {{"down", {act("morvik.persona.set_voice_mode")}}}),
        tile("mute", {{"down", {act("morvik.mixer.toggle_mute", {{"ch", 0}})}}}),
    }));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pg", std::string(kTryPagesText)},
        {"empty", std::string(kTryEmptyText)},
        {"drawer", std::string(kTryDrawerText)},
        {"fad", std::string(kTryFaderText)},
        {"rep", std::string(kTryRepeatText)},
        {"osc", std::string(action_try_note("osc.send"))},
        {"hk", std::string(kTryHoldKeysText)},
        {"odd", std::string(kTryCannotText)},
        {"gone", std::string(kTryGoneText)},
    };
    for (const auto& [id, why] : cases) EXPECT_EQ(rig.run_try(id), try_refusal(id, why)) << id;
    // Only the kind of reply is checked here, not its sentence.
    EXPECT_EQ(rig.run_try("noundo")["t"], "try_refused");
    // An engine verb needs the engine; the held-changes sentence comes first of all.
    rig.hub->state->with([](StateTree& t) { state_set(t, "engine.connected", false); });
    // The expected sentence is worked out from the same state the try reads, so this checks that
    // the engine's own refusal text is passed on, whatever its wording.
    EXPECT_EQ(rig.run_try("mute"), try_refusal("mute", engine_refusal_text(*rig.hub->state)));
    hold_changes_set(*rig.hub, true);
    // "gone" isn't on the deck and got kTryGoneText in the table above. Now it gets the
    // held-changes text, which shows that this check comes before the tile is even looked up.
    EXPECT_EQ(rig.run_try("gone"), try_refusal("gone", kTryHeldText));
    // One check after all the refusals is enough, since the queue keeps whatever any of them might
    // have sent.
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_EQ(try_state(*rig.hub), nullptr);  // refusals leave no try behind
}

TEST(BenchTry, MuteIsPutBackAndASecondTryWaits) {
    TryRig rig;
    rig.deck(Json::array({tile("mute", {{"down", {act("morvik.mixer.toggle_mute", {{"ch", 0}}),
                                                   act("morvik.mixer.toggle_mute", {{"ch", 0}})}}})}));
    // Two toggles of the same channel, so the undo can't be a replay of the steps: it has to
    // restore the value from before the try. The 300 ms leave time to look at the waiting state
    // and ask for a second try.
    EXPECT_EQ(rig.run_try("mute", 300ms),
              (Json{{"t", "tried"}, {"id", "mute"}, {"back_in_ms", 3000}, {"failed", nullptr}}));
    EXPECT_EQ(rig.sent().size(), 2u);
    EXPECT_EQ(try_state(*rig.hub), (Json{{"id", "mute"}, {"done", false}, {"why", nullptr}, {"nothing_back", false}}));
    // The first try is still waiting to be put back, so another is refused, even for the same
    // tile. Starting it now would take the tried value for the original one.
    EXPECT_EQ(rig.run_try("mute"), try_refusal("mute", kTryBusyText));
    rig.hub->state->with([](StateTree& t) { state_set(t, "mixer.ch.0.muted", true); });  // the engine's echo
    rig.wait(500ms);
    auto back = rig.sent();
    ASSERT_EQ(back.size(), 1u);  // one undo for the two toggles
    EXPECT_NE(back[0].find("set_mute"), std::string::npos) << back[0];
    // The undo sets the mute to a fixed false instead of toggling, so it ends right whatever the
    // toggles did in between.
    EXPECT_NE(back[0].find("false"), std::string::npos) << back[0];
    EXPECT_EQ(try_state(*rig.hub), (Json{{"id", "mute"}, {"done", true}, {"why", nullptr}, {"nothing_back", false}}));
}

TEST(BenchTry, VariablesAloneAreNotPutBackButWithTheMixerTheyAre) {
    TryRig rig;
    rig.deck(Json::array({
        tile("var", {{"down", {act("var.set", {{"name", "x"}, {"value", 5}})}}}),
        tile("both", {{"down", {act("var.set", {{"name", "y"}, {"value", 7}}),
                                act("logic.if", {{"when", "1 > 0"},
                                                 {"then", {act("morvik.mixer.toggle_mute", {{"ch", 0}})}}})}}}),
    }));
    // A tile that only sets a variable has nothing to put back: the delay is 0, the try is done at
    // once with "nothing_back" true, and x keeps its 5.
    EXPECT_EQ(rig.run_try("var"), (Json{{"t", "tried"}, {"id", "var"}, {"back_in_ms", 0}, {"failed", nullptr}}));
    EXPECT_EQ(try_state(*rig.hub), (Json{{"id", "var"}, {"done", true}, {"why", nullptr}, {"nothing_back", true}}));
    EXPECT_EQ(rig.hub->state->with([](StateTree& t) { return *state_get(t, "var.x"); }), 5);

    // The mute inside the condition's branch is sent and gets its undo.
    EXPECT_EQ(rig.run_try("both")["back_in_ms"], 3000);
    // Just the mute goes to the engine. The variable is set inside the host, so it adds no command
    // to the queue.
    EXPECT_EQ(rig.sent().size(), 1u);
    EXPECT_EQ(rig.hub->state->with([](StateTree& t) { return *state_get(t, "var.y"); }), 7);
    // Stands in for the engine's answer, as nothing here reads the queue. Without it the state
    // would still say unmuted when the put-back runs.
    rig.hub->state->with([](StateTree& t) { state_set(t, "mixer.ch.0.muted", true); });
    rig.wait(300ms);
    EXPECT_EQ(rig.sent().size(), 1u);
    // y had no value before the try, so putting it back leaves null instead of 7. Beside a mixer
    // action the variable is restored, while x alone was not.
    EXPECT_EQ(rig.hub->state->with([](StateTree& t) { return *state_get(t, "var.y"); }), nullptr);
}

// At the host's stop a try waiting to be put back is put back at once, so
// the last save never keeps a tried value, and the stop does not wait out
// the put-back's delay. A try that comes once the stop no longer waits runs
// nothing and says so: one that must be put back is refused, and one whose
// steps would have run says where it stopped.
TEST(BenchTry, AtTheStopATryIsPutBackAtOnce) {
    // Declared before the rig, so it is already catching the log when the hub starts to write and
    // still there when the hub goes.
    LogCapture log;
    TryRig rig;
    rig.deck(Json::array({
        tile("var", {{"down", {act("var.set", {{"name", "x"}, {"value", 5}})}}}),
        tile("both", {{"down", {act("var.set", {{"name", "y"}, {"value", 7}}),
                                act("morvik.mixer.toggle_mute", {{"ch", 0}})}}}),
    }));
    // With 60 seconds to wait, the put-back can't come from its timer within this test. If it
    // happens, the stop caused it.
    EXPECT_EQ(rig.run_try("both", 60s)["back_in_ms"], 3000);
    EXPECT_EQ(rig.sent().size(), 1u);
    rig.hub->state->with([](StateTree& t) { state_set(t, "mixer.ch.0.muted", true); });
    // Starts at a value that can't pass for success, so a 0 below really comes from
    // close_and_drain.
    std::size_t still_out = 99;
    std::chrono::steady_clock::duration took{};
    // close_and_drain blocks its caller until the tries are finished or its second is up, and the
    // put-back it waits for runs on `ioc`. The stop therefore needs a thread of its own while this
    // one keeps the loop turning in rig.wait. The 50 ms sleep lets that loop start first.
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        const auto t0 = std::chrono::steady_clock::now();
        still_out = rig.hub->taking.close_and_drain(1s);
        took = std::chrono::steady_clock::now() - t0;
    });
    rig.wait(400ms);
    // The join must come before `still_out` and `took` are read, because the other thread writes
    // them.
    closer.join();
    EXPECT_EQ(still_out, 0u);
    // Well under the one second the drain may take, so the put-back finished on its own and the
    // drain did not run into its limit.
    EXPECT_LT(took, 300ms);
    EXPECT_EQ(rig.sent().size(), 1u);  // the mute put back
    EXPECT_EQ(rig.hub->state->with([](StateTree& t) { return *state_get(t, "var.y"); }), nullptr);
    EXPECT_EQ(log.matching("[bench] putting both back now: the host is stopping").size(), 1u);
    EXPECT_EQ(log.matching("[bench] both put back").size(), 1u);

    // The taking is closed for good by now, so from here on the order of the two tries doesn't
    // matter. "both" needs a put-back and is refused whole, before its first step.
    EXPECT_EQ(rig.run_try("both"), try_refusal("both", kHostStoppingText));
    // "var" needs no put-back, so it is answered as tried, but "failed" names the step where it
    // was cut, and x was never set.
    EXPECT_EQ(rig.run_try("var"),
              (Json{{"t", "tried"}, {"id", "var"}, {"back_in_ms", 0}, {"failed", steps_cut_text(StepCut{"var.set", 1})}}));
    EXPECT_EQ(rig.hub->state->with([](StateTree& t) { return state_get(t, "var.x") == nullptr; }), true);
    EXPECT_TRUE(rig.sent().empty());
}

TEST(BenchTry, StepsFollowTheTriggers) {
    // Boils each step down to its wait and its number of actions. The lists in the deck have one
    // or two actions, so the count tells which trigger a step came from.
    auto actions = [](const std::vector<TryStep>& steps) {
        std::vector<std::pair<uint64_t, size_t>> out;
        for (const auto& s : steps) out.emplace_back(s.wait_ms, s.actions.size());
        return out;
    };
    Deck d = deck_of(Json::array({
        tile("dh", {{"down", {act("var.set")}}, {"hold", {act("var.set"), act("var.set")}}}),
        tile("hh", {{"hold", {act("var.set")}}, {"hold_release", {act("var.set"), act("var.set")}}}),
        tile("du", {{"down", {act("var.set")}}, {"up", {act("var.set"), act("var.set")}}}),
    }));
    const auto& tiles = d.pages[0].tiles;
    // With both "down" and "hold" a try acts as a short press: the single down action runs and the
    // two hold actions are left out.
    EXPECT_EQ(actions(try_steps(tiles[0])), (std::vector<std::pair<uint64_t, size_t>>{{0, 1}}));
    // Without a "down" the hold itself is tried at once, and its release follows as a second step
    // with a wait of 500 ms.
    EXPECT_EQ(actions(try_steps(tiles[1])), (std::vector<std::pair<uint64_t, size_t>>{{0, 1}, {500, 2}}));
    // A down and up pair leaves 150 ms between the two steps, like a finger resting briefly on the
    // tile.
    EXPECT_EQ(actions(try_steps(tiles[2])), (std::vector<std::pair<uint64_t, size_t>>{{0, 1}, {150, 2}}));
}

TEST(BenchAct, ActAndPress) {
    TryRig rig;
    auto call = [&](asio::awaitable<Json> a) {
        std::optional<Json> out;
        run_async(rig.ioc, store_result(std::move(a), &out));
        return *out;
    };
    Json r = call(act_request(rig.hub, Json{{"verb", "mixer.set_mute"}, {"params", {{"ch", 0}, {"on", true}}}}));
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_FALSE(r.contains("note"));
    EXPECT_EQ(rig.sent().size(), 1u);
    // An unknown verb is an ordinary reply with "ok" false and a text, not an exception, so `call`
    // still has a result to hand back.
    Json bad = call(act_request(rig.hub, Json{{"verb", "mixer.nothing"}}));
    EXPECT_EQ(bad["ok"], false);
    EXPECT_TRUE(bad["error"].is_string());

    // Asked before any deck is set, which is the only moment in this test when kNoDeckText can
    // come back.
    EXPECT_EQ(call(press_request(rig.hub, Json{{"control", "b"}})),
              (Json{{"t", "act_result"}, {"ok", false}, {"error", kNoDeckText}}));
    rig.deck(Json::array({
        tile("b", {{"down", {act("morvik.mixer.set_mute", {{"ch", 0}, {"on", true}}), act("foo.bar")}}}),
        tile("none", Json{{"down", Json::array()}}),
        tile("w", {{"down", {act("morvik.mixer.set_mute", {{"ch", 0}, {"on", true}}), act("deck.wait", {{"ms", 50}}),
                             act("morvik.mixer.set_mute", {{"ch", 0}, {"on", false}})}}}),
    }));
    Json two = call(press_request(rig.hub, Json{{"control", "b"}}));
    // Actions are counted from 0, so "action 1" is the second one, foo.bar.
    EXPECT_EQ(two, (Json{{"t", "act_result"}, {"ok", false}, {"error", "action 1 (foo.bar) is not an action this PC runs"}}));
    EXPECT_EQ(rig.sent().size(), 1u);  // the first action stays done
    EXPECT_EQ(call(press_request(rig.hub, Json{{"control", "none"}})),
              (Json{{"t", "act_result"}, {"ok", true}, {"sent", Json::array()}}));
    // A wait hands the rest to the step runner, after the reply.
    Json later = call(press_request(rig.hub, Json{{"control", "w"}}));
    // The first entry is the command already sent. The second stands for everything after the
    // wait, with the 50 ms taken from deck.wait.
    ASSERT_EQ(later["sent"].size(), 2u) << later;
    EXPECT_EQ(later["sent"][1], (Json{{"t", "later"}, {"after_ms", 50}}));
    EXPECT_EQ(rig.sent().size(), 1u);
    rig.wait(300ms);
    // The queue was emptied before the wait, so this one command is the unmute that came after the
    // reply.
    EXPECT_EQ(rig.sent().size(), 1u);
}

TEST(BenchPressRoad, TileBusyCounts) {
    TryRig rig;
    // Returns "(none)" when the tile has no key, which keeps a missing value apart from every real
    // one.
    auto avail = [&](const std::string& id) {
        return rig.hub->state->with([&](StateTree& t) {
            const Json* v = state_get(t, "tile." + id + ".avail");
            return v ? *v : Json("(none)");
        });
    };
    tile_busy_add(*rig.hub, "a");  // no key yet
    EXPECT_EQ(avail("a"), "starting");
    tile_busy_add(*rig.hub, "a");
    // Two adds and one release leave a count of 1, so the tile still shows "starting". Only the
    // release that brings the count to 0 makes it "ready".
    tile_busy_release(*rig.hub, "a");
    EXPECT_EQ(avail("a"), "starting");
    tile_busy_release(*rig.hub, "a");
    EXPECT_EQ(avail("a"), "ready");
    // The entry goes away at 0 instead of staying as a zero, so the table holds busy tiles only.
    EXPECT_FALSE(rig.hub->tile_busy.copy().contains("a"));

    // A tile that already says "not_now" keeps saying so: the add neither overwrites it nor
    // counts, so there is nothing to release later.
    rig.hub->state->with([](StateTree& t) { state_set_tile_avail(t, "b", "not_now", "why"); });
    tile_busy_add(*rig.hub, "b");
    EXPECT_EQ(avail("b"), "not_now");
    EXPECT_FALSE(rig.hub->tile_busy.copy().contains("b"));
    tile_busy_release(*rig.hub, "c");  // never added
    // Releasing a tile that was never added must not invent a "ready" state for it.
    EXPECT_EQ(avail("c"), "(none)");

    tile_busy_add(*rig.hub, "d");
    // The state changes while the tile is busy. The release sees that it no longer says "starting"
    // and leaves "offline" alone, since writing "ready" would hide the newer news.
    rig.hub->state->with([](StateTree& t) { state_set_tile_avail(t, "d", "offline", "x"); });
    tile_busy_release(*rig.hub, "d");
    EXPECT_EQ(avail("d"), "offline");
}

TEST(BenchPressRoad, VoiceAnswers) {
    struct Case {
        Json answer;
        bool ok;
        std::string text;
    };
    // Only the boolean true counts as success, so "yes" fails. The sentence is chosen from
    // "reason" and the answer's own "text" is not shown. Reasons are matched exactly: "paused" has
    // its sentence, while "Paused", like a missing reason, gets the general one.
    const std::vector<Case> cases = {
        {Json{{"ok", true}}, true, ""},
        {Json{{"ok", false}, {"reason", "no_voice"}, {"text", "x"}}, false, "Pick a voice in Morvik first."},
        {Json{{"ok", false}}, false, "Morvik couldn't change the voice."},
        {Json{{"ok", "yes"}, {"reason", "paused"}}, false,
         "AI voices are paused for now. They'll be back in a later update."},
        {Json{{"reason", "unknown_voice"}}, false, "Morvik doesn't have that voice."},
        {Json{{"reason", "ai_unavailable"}}, false, "AI voices can't run on this PC right now."},
        {Json{{"reason", "Paused"}}, false, "Morvik couldn't change the voice."},
    };
    for (const Case& c : cases) {
        // A frame that can't be parsed becomes a null Json, so the checks below fail with the
        // case's answer printed instead of ending the loop with an exception.
        Json frame = json_try_parse(voice_result_frame("v", 3, "press", c.answer)).value_or(Json());
        EXPECT_EQ(frame["ok"], c.ok) << c.answer;
        EXPECT_EQ(frame["text"], c.text) << c.answer;
    }
}
