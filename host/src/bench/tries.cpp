/*
 * Runs a tile's actions from the Bench in three ways: as a try that is checked first, as one verb,
 * or as a press. A try works on the saved deck: its trigger lists become timed steps, the steps
 * are checked and yield undo plans, the state they will change is captured, and then they run.
 * When there are engine undos, a detached task later puts the captured state back. `last_try` ties
 * this together: it is claimed before the steps run, blocks a second try until marked done, and is
 * what the state reply reports. A press takes its actions from the live deck instead and undoes
 * nothing.
 */
#include "bench/tries.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/vault.hpp"
#include "engine/engine_runner.hpp"
#include "engine/verbs.hpp"
#include "pc/system.hpp"
#include "router/action_text.hpp"
#include "hub/hub.hpp"
#include "hub/step_watch.hpp"
#include "router/logic.hpp"
#include "router/router.hpp"
#include "router/step_runner.hpp"
#include "deck/verb_ids.hpp"
#include "pages/compile.hpp"
#include "surface/session_table.hpp"
#include "surface/trigger_runner.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

// Suspends the coroutine without blocking the thread. `as_tuple` turns a timer error into a value,
// so a cancelled wait ends early like a finished one instead of throwing into the run.
asio::awaitable<void> pause(std::chrono::milliseconds ms) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, ms);
    auto wait_op = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(wait_op);
    (void)ec;
}

// An engine undo paired with the channel state read before the try. The plan says what to undo,
// and `before` is what `persona_toggle_resolve` compares with the state tree at put-back time.
struct UndoEntry {
    UndoPlan plan;
    UndoSnapshot before;
};

// A state key a logic step may write, with its value before the try. A key that was absent is
// captured as null.
struct KeyCapture {
    std::string key;
    Json value;
};

// What the checks found: the keys the logic steps write, the undos of the
// engine verbs, and whether an engine verb is among the actions.
struct TryPlan {
    std::vector<std::string> keys;
    // Holds equal plans once. Two actions with the same undo would otherwise send the put-back
    // twice.
    std::vector<UndoPlan> undos;
    // Makes `bench_try` demand a connected engine with a snapshot. A tile with only PC or logic
    // actions leaves it false and can be tried with the engine away.
    bool engine = false;
};

// Runs the checks over every action the steps can yield (the branches of
// logic steps included, so what a condition yields is checked and put back
// like the rest). None when the try may run, else the refusal sentence.
std::optional<std::string> try_check(std::string_view id, const Control& control, const std::vector<TryStep>& steps,
                                     TryPlan& plan) {
    // All steps are checked as one list before the first action runs, so a refusal caused by the
    // last release action still means nothing was done.
    std::vector<deck::Action> listed;
    for (const TryStep& s : steps) listed.insert(listed.end(), s.actions.begin(), s.actions.end());
    if (listed.empty())
        return std::string(control.extra.contains("opens") ? kTryDrawerText : kTryEmptyText);
    // Set by an action that does more than move a page. A lone page move passes the loop but is
    // refused at the end with `kTryPagesText`; a page move followed by an engine verb with an undo
    // is accepted.
    bool something = false;
    for (const deck::Action& a : steps_flatten(listed)) {
        std::optional<std::string_view> family = verb_family(a.action);
        if (!family) return std::string(kTryCannotText);
        std::string_view verb = *family;
        if (is_page_move(verb)) continue;
        if (is_logic_verb(verb)) {
            // Logic verbs that are not inline are refused here, before their written key is looked
            // at.
            if (!is_inline_logic_verb(verb)) return std::string(kTryRepeatText);
            something = true;
            // A key written by several steps is listed once, so it is captured once, with the
            // value from before the first write.
            if (auto key = step_written_key(id, a);
                key && std::find(plan.keys.begin(), plan.keys.end(), *key) == plan.keys.end())
                plan.keys.push_back(std::move(*key));
            continue;
        }
        if (is_router_verb(verb)) return std::string(action_try_note(verb));
        // Must stand before the general system verb test below, which would accept the verb
        // whenever its settings are valid.
        if (verb == "system.hold_keys") return std::string(kTryHoldKeysText);
        if (is_system_verb(verb)) {
            if (!system_verb_check(verb, a.settings)) return std::string(kTrySettingsText);
            something = true;
            continue;
        }
        if (!is_engine_verb(verb)) return std::string(kTryCannotText);
        // The undo has to exist before the verb may run. Without one the try is refused: the exact
        // cause goes to the log and the user gets the general sentence.
        auto undo = engine_verb_undo(verb, a.settings);
        if (!undo) {
            logf("bench", "try {}: {}", log_escape(id), error_chain_text(undo.error()));
            return std::string(kTryNoUndoText);
        }
        if (std::find(plan.undos.begin(), plan.undos.end(), *undo) == plan.undos.end())
            plan.undos.push_back(std::move(*undo));
        something = true;
        plan.engine = true;
    }
    if (!something) return std::string(kTryPagesText);
    return std::nullopt;
}

// Runs the steps; the sentence of the failure that stopped the run, or none.
asio::awaitable<std::optional<std::string>> try_run(HubHandle hub, std::string id, std::vector<TryStep> steps) {
    for (TryStep& step : steps) {
        // The wait is counted from the end of the previous step's actions, not from the start of
        // the try. With steps {0, hold} and {500, release}, the hold actions finish, 500 ms pass,
        // then release starts.
        if (step.wait_ms != 0) {
            asio::awaitable<void> before = pause(std::chrono::milliseconds(step.wait_ms));
            co_await std::move(before);
        }
        StepCursor cursor = steps_cursor_new(id, std::move(step.actions));
        // Each turn of `steps_walk` gives one outcome: the end, a cut, a failure, a wait, or an
        // action to run here. The outcomes are tested in that order, so the `std::get` further
        // down can only meet an action.
        for (;;) {
            StepOutcome next = steps_walk(cursor, *hub);
            if (std::holds_alternative<StepEnd>(next)) break;
            if (auto* cut = std::get_if<StepCut>(&next)) {
                steps_cut_log(id, *cut);
                co_return steps_cut_text(*cut);
            }
            if (auto* failed = std::get_if<StepFailed>(&next)) {
                logf("bench", "try {}: {}", log_escape(id), log_escape(failed->text));
                co_return std::move(failed->text);
            }
            if (auto* wait = std::get_if<StepWait>(&next)) {
                asio::awaitable<void> waiting = pause(std::chrono::milliseconds(wait->ms));
                co_await std::move(waiting);
                continue;
            }
            // A reference into `next`, which lives until the end of this turn, so it stays valid
            // across the awaits below.
            const deck::Action& a = std::get<deck::Action>(next);
            std::optional<std::string_view> family = verb_family(a.action);
            // Page moves passed the check without counting as work, and are skipped here: a try
            // does not change the page.
            if (!family || is_page_move(*family)) continue;
            std::string verb(*family);
            if (is_system_verb(verb)) {
                // Starts out as a failure, so a hub without `system_verbs` reports an error rather
                // than a silent success.
                Status done = Status(std::unexpected(Error("the PC's own actions are not available here")));
                if (hub->system_verbs) {
                    asio::awaitable<Status> running = hub->system_verbs(hub, verb, a.settings);
                    auto watched = step_unless_stop_leaves(*hub, std::move(running));
                    std::optional<Status> ran = co_await std::move(watched);
                    // An empty result is not a failed action: the host's stop no longer waits for
                    // it. The run ends with a sentence built from the cursor.
                    if (!ran) co_return steps_stop_left(cursor);
                    done = std::move(*ran);
                }
                if (!done) {
                    logf("bench", "try {}: '{}' failed: {}", log_escape(id), log_escape(a.action),
                         error_chain_text(done.error()));
                    co_return std::string(kPcFailedText);
                }
                continue;
            }
            asio::awaitable<Result<Json>> sending = send_engine_verb(hub->engine, verb, a.settings);
            Result<Json> sent = co_await std::move(sending);
            if (!sent) {
                logf("bench", "try {}: '{}' failed: {}", log_escape(id), log_escape(a.action),
                     error_chain_text(sent.error()));
                // The log keeps the engine's own error; the user gets a sentence drawn from the
                // present state.
                co_return engine_refusal_text(*hub->state);
            }
            // The run goes on without waiting for an answer to this request, so its pending entry
            // is cancelled.
            if (const std::string* rid = json_member_str(*sent, "request_id")) pending_request_cancel(hub->engine, *rid);
        }
    }
    co_return std::nullopt;
}

// Holds `pass` until all is put back: the host's stop wakes it to put back
// at once, before the last save, rather than leave a tried value saved.
asio::awaitable<void> try_put_back_task(HubHandle hub, std::string id, std::vector<UndoEntry> undos,
                                        std::vector<KeyCapture> keys, std::chrono::milliseconds after,
                                        WorkGate::Pass pass) {
    asio::awaitable<bool> waiting = sleep_unless_stopping(*hub, after);
    const bool slept = co_await std::move(waiting);
    if (!slept) logf("bench", "putting {} back now: the host is stopping", log_escape(id));
    std::optional<std::string> why;
    // Undone in reverse: plans listed as A, B are put back B first, then A.
    for (auto it = undos.rbegin(); it != undos.rend(); ++it) {
        // Resolved against the state of this moment, under the lock, while the send below happens
        // outside it. No result means there is nothing to send for this entry.
        std::optional<PutBack> back =
            hub->state->with([&](StateTree& t) { return persona_toggle_resolve(it->plan, it->before, t); });
        if (!back) continue;
        asio::awaitable<Result<Json>> sending = send_engine_verb(hub->engine, back->verb, back->settings);
        Result<Json> sent = co_await std::move(sending);
        if (!sent) {
            logf("bench", "putting {} back: '{}' failed: {}", log_escape(id), back->verb,
                 error_chain_text(sent.error()));
            // One failed put-back does not stop the others. The sentence is kept for the final
            // record, and the loop goes on.
            why = std::string(kTryPartlyBackText);
            continue;
        }
        if (const std::string* rid = json_member_str(*sent, "request_id")) pending_request_cancel(hub->engine, *rid);
    }
    for (KeyCapture& k : keys) (void)state_set_user_key(*hub, k.key, std::move(k.value));
    logf("bench", "{} put back{}", log_escape(id), why ? " in part" : "");
    // Ends the claim made by `bench_try`, so a new try may start. It comes after the undos and the
    // keys, since an earlier one would let the next try capture values not yet put back.
    hub->last_try.set(LastTry{id, std::move(why), true, false});
    // Last on purpose: the host's stop waits on this pass, so everything above is finished before
    // the stop moves on.
    pass.release();
}

}  // namespace

// The reply for a try that did not start. A try that started and then failed answers "tried" with
// "failed" set instead.
Json try_refusal(std::string_view id, std::string_view why) {
    return Json{{"t", "try_refused"}, {"id", id}, {"why", why}};
}

// Returns a copy, empty when the control has no such trigger, so callers may move from it.
std::vector<deck::Action> trigger_actions(const Control& control, std::string_view trigger) {
    auto it = control.triggers.find(trigger);
    return it == control.triggers.end() ? std::vector<deck::Action>{} : it->second;
}

// Turns the triggers into one imitated touch. With hold or release actions present, a non-empty
// "down" is tried alone; without "down", hold runs at once and release 500 ms later. Otherwise it
// is a tap: "down", then "up" after 150 ms. A tile with only "down" still yields the second step,
// with an empty list.
std::vector<TryStep> try_steps(const Control& control) {
    std::vector<deck::Action> down = trigger_actions(control, "down");
    std::vector<deck::Action> hold = trigger_actions(control, "hold");
    std::vector<deck::Action> release = trigger_actions(control, "hold_release");
    if (!hold.empty() || !release.empty()) {
        if (!down.empty()) return {TryStep{0, std::move(down)}};
        return {TryStep{0, std::move(hold)}, TryStep{500, std::move(release)}};
    }
    return {TryStep{0, std::move(down)}, TryStep{150, trigger_actions(control, "up")}};
}

// The order matters: refusals come first, then the state is captured, then the stop's pass is
// taken, then the try is claimed, and only then does anything run. The steps finish before the
// reply, while the put-back goes on after it.
asio::awaitable<Json> bench_try(HubHandle hub, std::string id, std::chrono::milliseconds put_back_after) {
    if (hub->hold_changes.with([](HoldChanges& h) { return h.on; })) co_return try_refusal(id, kTryHeldText);
    const auto running = [](const std::optional<LastTry>& last) { return last && !last->done; };
    // An early answer that spares the work below. It does not reserve anything; the second test,
    // made together with the claim, decides.
    if (hub->last_try.with(running)) co_return try_refusal(id, kTryBusyText);

    // The control is copied out under the lock, so a save that replaces the deck during the try
    // does not affect it.
    std::optional<Control> control = hub->saved_deck.with([&](std::optional<SavedDeck>& saved) -> std::optional<Control> {
        if (!saved) return std::nullopt;
        for (const Page& page : saved->deck->pages)
            for (const Control& c : page.tiles)
                if (c.id == id) return c;
        return std::nullopt;
    });
    if (!control) co_return try_refusal(id, kTryGoneText);
    if (control->kind == "fader") co_return try_refusal(id, kTryFaderText);

    std::vector<TryStep> steps = try_steps(*control);
    TryPlan plan;
    if (auto refused = try_check(id, *control, steps, plan)) co_return try_refusal(id, *refused);

    std::vector<UndoEntry> undos;
    std::vector<KeyCapture> keys;
    bool engine_ready = true;
    // The engine test and the captures share one hold of the state, so all "before" values belong
    // to the same moment.
    hub->state->with([&](StateTree& t) {
        if (plan.engine && !(state_get_bool(t, "engine.connected").value_or(false) && t.snapshotted)) {
            engine_ready = false;
            return;
        }
        for (const std::string& key : plan.keys) {
            const Json* v = state_get(t, key);
            keys.push_back({key, v ? *v : Json(nullptr)});
        }
        for (UndoPlan& u : plan.undos) {
            // Read before the next line moves `u` away.
            UndoSnapshot before = persona_channel_state(u, t);
            undos.push_back({std::move(u), std::move(before)});
        }
    });
    if (!engine_ready) co_return try_refusal(id, engine_refusal_text(*hub->state));

    // The put-back's own pass, taken before anything runs: the stop waits for
    // the try to be put back. Once the host is stopping nothing is tried.
    WorkGate::Pass put_back_pass;
    if (!undos.empty()) {
        put_back_pass = hub->taking.enter();
        if (!put_back_pass) co_return try_refusal(id, kHostStoppingText);
    }

    // The check and the claim under one hold: two windows asking at once
    // cannot both start a try.
    const bool claimed = hub->last_try.with([&](std::optional<LastTry>& last) {
        if (running(last)) return false;
        last = LastTry{id, std::nullopt, false, false};
        return true;
    });
    if (!claimed) co_return try_refusal(id, kTryBusyText);
    logf("bench", "trying {}{}", log_escape(id), undos.empty() ? "" : " on the mixer; putting it back soon");

    asio::awaitable<std::optional<std::string>> run = try_run(hub, id, std::move(steps));
    // A failure does not return early: actions before it may already have changed the mixer, so
    // the put-back below is still started.
    std::optional<std::string> failed = co_await std::move(run);
    const Json failed_json = failed ? Json(*failed) : Json(nullptr);

    if (!undos.empty()) {
        auto ex = co_await asio::this_coro::executor;
        // Detached, so the reply does not wait for the put-back. The delay starts now, after the
        // steps have run, and `last_try` stays not done until the task ends, which keeps further
        // tries refused as busy.
        asio::co_spawn(ex,
                       try_put_back_task(hub, id, std::move(undos), std::move(keys), put_back_after,
                                         std::move(put_back_pass)),
                       asio::detached);
        co_return Json{{"t", "tried"}, {"id", id}, {"back_in_ms", 3000}, {"failed", failed_json}};
    }
    // With no engine undo there is no task to finish the record, so it is marked done here;
    // otherwise later tries would be refused as busy.
    hub->last_try.set(LastTry{id, std::nullopt, true, true});
    co_return Json{{"t", "tried"}, {"id", id}, {"back_in_ms", 0}, {"failed", failed_json}};
}

// Null before the first try. While a put-back is pending, "done" is false and "why" is null;
// afterwards "why" holds a sentence if part of it failed.
Json try_state(IntegrationHub& hub) {
    return hub.last_try.with([](std::optional<LastTry>& last) -> Json {
        if (!last) return nullptr;
        return Json{{"id", last->id},
                    {"done", last->done},
                    {"why", last->why ? Json(*last->why) : Json(nullptr)},
                    {"nothing_back", last->nothing_back}};
    });
}

// Sends one verb just as the request names it, with no check and no undo. Missing "params" become
// an empty object.
asio::awaitable<Json> act_request(HubHandle hub, Json request) {
    std::string verb = bench::json_str(request, "verb");
    const Json* given = json_member(request, "params");
    Json params = given ? *given : Json::object();
    // An integration's verb goes to its integration, not to the engine.
    if (is_router_verb(verb)) {
        asio::awaitable<VerbResult> running = run_integration_verb(hub, verb, std::move(params));
        VerbResult r = co_await std::move(running);
        if (!r) co_return Json{{"t", "act_result"}, {"ok", false}, {"error", r.error().log_text()}};
        co_return Json{{"t", "act_result"}, {"ok", true}, {"sent", Json{{"t", "done"}, {"action", verb}}}};
    }
    asio::awaitable<Result<Json>> sending = send_engine_verb(hub->engine, verb, std::move(params));
    Result<Json> sent = co_await std::move(sending);
    if (!sent) co_return Json{{"t", "act_result"}, {"ok", false}, {"error", sent.error().message()}};
    Json reply = {{"t", "act_result"}, {"ok", true}, {"sent", std::move(*sent)}};
    if (verb.size() >= 8 && verb.starts_with("persona."))
        reply["note"] = "delivered; the engine does not acknowledge persona commands -- persona.ch.<n>.live shows "
                        "whether a voice is actually converting";
    co_return reply;
}

// Runs the "down" actions of a control on the live deck, the one the surfaces use, so unsaved or
// waiting changes are not pressed. The first failure ends the request, and its reply carries only
// the error: "ok" false does not mean that nothing ran.
asio::awaitable<Json> press_request(HubHandle hub, Json request) {
    const std::string control = bench::json_str(request, "control");
    std::optional<std::string> error;
    std::vector<deck::Action> actions = hub->live_deck.with([&](DeckRef& deck) -> std::vector<deck::Action> {
        if (!deck) {
            error = std::string(no_deck_text(hub->saved_deck));
            return {};
        }
        auto down = deck_down_actions(*deck, control);
        if (!down) {
            error = down.error().message();
            return {};
        }
        // Copied while the deck is locked, since the deck may be replaced during the awaits that
        // follow.
        return {down->begin(), down->end()};
    });
    const auto failed = [](std::string text) {
        return Json{{"t", "act_result"}, {"ok", false}, {"error", std::move(text)}};
    };
    if (error) co_return failed(std::move(*error));

    Json results = Json::array();
    StepCursor cursor = steps_cursor_new(control, std::move(actions));
    // `n` counts the actions already done, because the loop only comes round after a success.
    // "action 2" in an error therefore means that two ran before it.
    for (uint64_t n = 0;; ++n) {
        StepOutcome next = steps_walk(cursor, *hub);
        // A long run of logic steps gives the thread back and walks on.
        for (auto* w = std::get_if<StepWait>(&next); w && w->yield; w = std::get_if<StepWait>(&next)) {
            auto give_back = async_sleep(std::chrono::milliseconds(0));
            co_await std::move(give_back);
            next = steps_walk(cursor, *hub);
        }
        if (std::holds_alternative<StepEnd>(next)) break;
        if (auto* cut = std::get_if<StepCut>(&next)) {
            steps_cut_log(control, *cut);
            co_return failed(steps_cut_text(*cut));
        }
        if (auto* stopped = std::get_if<StepFailed>(&next)) co_return failed(std::move(stopped->text));
        if (auto* wait = std::get_if<StepWait>(&next)) {
            const uint64_t ms = wait->ms;
            auto ex = co_await asio::this_coro::executor;
            // The reply does not wait out a real pause: the cursor moves to the step runner, which
            // carries on after `ms`. For an action, a 2000 ms wait and another action, "sent"
            // holds the first result and a "later" entry with 2000. What fails afterwards is not
            // in this reply.
            step_runner_spawn(ex, std::move(cursor), hub, ms);
            results.push_back(Json{{"t", "later"}, {"after_ms", ms}});
            break;
        }
        const deck::Action& a = std::get<deck::Action>(next);
        std::optional<std::string_view> family = verb_family(a.action);
        if (!family) co_return failed(fmt::format("action {} ({}) is not an action this PC runs", n, a.action));
        std::string verb(*family);
        // The stop no longer waiting for this request: it is told what ran
        // and which step was still running.
        const auto left = [&cursor, &failed] { return failed(steps_stop_left(cursor)); };
        if (is_system_verb(verb) || is_router_verb(verb)) {
            std::optional<std::string> problem;
            if (is_system_verb(verb)) {
                Status done = Status(std::unexpected(Error("the PC's own actions are not available here")));
                if (hub->system_verbs) {
                    asio::awaitable<Status> running = hub->system_verbs(hub, verb, a.settings);
                    auto watched = step_unless_stop_leaves(*hub, std::move(running));
                    std::optional<Status> ran = co_await std::move(watched);
                    if (!ran) co_return left();
                    done = std::move(*ran);
                }
                if (!done) problem = error_chain_text(done.error());
            } else {
                asio::awaitable<VerbResult> running = run_integration_verb(hub, verb, a.settings);
                auto watched = step_unless_stop_leaves(*hub, std::move(running));
                std::optional<VerbResult> ran = co_await std::move(watched);
                if (!ran) co_return left();
                // Two layers: the outer optional is empty when the stop left the step, the inner
                // result carries the integration's own failure.
                if (!*ran) problem = ran->error().log_text();
            }
            if (problem) co_return failed(fmt::format("action {} ({}) failed: {}", n, a.action, *problem));
            results.push_back(Json{{"t", "done"}, {"action", a.action}});
            continue;
        }
        asio::awaitable<Result<Json>> sending = send_engine_verb(hub->engine, verb, a.settings);
        auto watched = step_unless_stop_leaves(*hub, std::move(sending));
        std::optional<Result<Json>> sent_or_left = co_await std::move(watched);
        if (!sent_or_left) co_return left();
        Result<Json>& sent = *sent_or_left;
        if (!sent) co_return failed(fmt::format("action {} ({}) failed: {}", n, a.action, sent.error().message()));
        // The engine's reply is passed on whole, and unlike in a try its request is not cancelled
        // here.
        results.push_back(std::move(*sent));
    }
    co_return Json{{"t", "act_result"}, {"ok", true}, {"sent", std::move(results)}};
}

namespace {

// The "bench_try" request as the dispatcher calls it: takes the tile's id and fixes the put-back
// delay at `kTryPutBack`.
asio::awaitable<Json> bench_try_branch(HubHandle hub, Json request) {
    std::string id = bench::json_str(request, "id");
    asio::awaitable<Json> trying = bench_try(std::move(hub), std::move(id), kTryPutBack);
    Json reply = co_await std::move(trying);
    co_return reply;
}

constexpr std::array<BenchBranch, 3> kTryBranches = {{
    {"bench_try", nullptr, bench_try_branch},
    {"act", nullptr, act_request},
    {"press", nullptr, press_request},
}};

}  // namespace

// The span refers to a constant table with static lifetime, so callers may keep it.
std::span<const BenchBranch> try_branches() { return kTryBranches; }

}  // namespace morvik
