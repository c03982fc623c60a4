#include "router/step_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/vault.hpp"
#include "engine/engine_runner.hpp"
#include "hub/step_watch.hpp"
#include "router/router.hpp"
#include "deck/verb_ids.hpp"

namespace morvik {

namespace {

// Runs one action step; the error's text, or none.
asio::awaitable<std::optional<std::string>> run_step(HubHandle hub, deck::Action step) {
    std::optional<std::string_view> fam;
    StepRoute route = step_route(step.action, fam, false);
    switch (route) {
    case StepRoute::Unknown: co_return std::string("not an action this PC runs");
    case StepRoute::PageMove: co_return std::string("a page move after a wait has no phone to move");
    case StepRoute::HoldKeys:
    case StepRoute::System: {
        std::string verb(*fam);
        if (!hub->system_verbs) co_return not_runnable_text(verb);
        SystemVerbRunner runner = hub->system_verbs;
        auto runner_op = runner(hub, std::move(verb), std::move(step.settings));
        Status r = co_await std::move(runner_op);
        if (!r) co_return error_chain_text(r.error());
        co_return std::nullopt;
    }
    case StepRoute::Router: {
        auto run_integration_verb_op = run_integration_verb(hub, std::string(*fam), std::move(step.settings));
        VerbResult r = co_await std::move(run_integration_verb_op);
        if (!r) co_return r.error().log_text();
        co_return std::nullopt;
    }
    case StepRoute::Engine: break;
    }
    auto send_engine_verb_op = send_engine_verb(hub->engine, std::string(*fam), std::move(step.settings));
    Result<Json> r = co_await std::move(send_engine_verb_op);
    if (!r) co_return error_chain_text(r.error());
    // Nobody waits for the engine's later answer here.
    if (const std::string* id = json_member_str(*r, "request_id")) pending_request_cancel(hub->engine, *id);
    co_return std::nullopt;
}

}  // namespace

namespace {

// The default wait: the real clock, cut short when the host starts to stop.
asio::awaitable<void> gate_sleep(HubHandle hub, std::chrono::milliseconds d) {
    auto sleep_op = sleep_unless_stopping(*hub, d);
    co_await std::move(sleep_op);
}

}  // namespace

asio::awaitable<void> step_runner_task(StepCursor cursor, HubHandle hub, uint64_t wait_ms, StepSleep sleep) {
    if (!sleep) sleep = [hub](std::chrono::milliseconds d) { return gate_sleep(hub, d); };
    // Work that runs later holds a pass from its start to its end: the stop
    // wakes it from its waits and waits for it to end at the gate, naming
    // what it cut, before the last save.
    WorkGate::Pass pass = hub->taking.enter();
    const auto ended_at_gate = [&cursor] {
        if (std::optional<StepCut> cut = steps_next_cut(cursor)) steps_cut_log(cursor.owner, *cut);
    };
    if (!pass) {
        ended_at_gate();
        co_return;
    }
    const uint64_t generation = run_token_of(*hub, cursor.owner);
    auto sleep_op = sleep(std::chrono::milliseconds(wait_ms));
    co_await std::move(sleep_op);
    for (bool woke = true;;) {
        if (run_token_of(*hub, cursor.owner) != generation) {
            logf("surface", "{}: stopped", log_cut(cursor.owner));
            co_return;
        }
        // The rest of a list after a wait ends at the gate.
        if (woke && hub->taking.closed()) {
            ended_at_gate();
            co_return;
        }
        woke = false;
        StepOutcome out = steps_walk(cursor, *hub);
        if (std::holds_alternative<StepEnd>(out)) co_return;
        if (auto* cut = std::get_if<StepCut>(&out)) {
            steps_cut_log(cursor.owner, *cut);
            co_return;
        }
        if (auto* failed = std::get_if<StepFailed>(&out)) {
            logf("surface", "{} (after a wait) failed: {}", log_cut(cursor.owner), log_escape(failed->text));
            co_return;
        }
        if (auto* w = std::get_if<StepWait>(&out)) {
            if (w->yield) {
                // Only the thread given back for a moment: the walk goes on.
                auto give_back = async_sleep(std::chrono::milliseconds(0));
                co_await std::move(give_back);
                continue;
            }
            auto sleep_op = sleep(std::chrono::milliseconds(w->ms));
            co_await std::move(sleep_op);
            woke = true;
            continue;
        }
        deck::Action step = std::move(std::get<deck::Action>(out));
        std::string label = fmt::format("{}: '{}'", cursor.owner, step.action);
        auto run_step_op = run_step(hub, std::move(step));
        auto watched = step_unless_stop_leaves(*hub, std::move(run_step_op));
        std::optional<std::optional<std::string>> ran = co_await std::move(watched);
        if (!ran) {
            // The stop no longer waits for this run: the log names the step
            // still running.
            (void)steps_stop_left(cursor);
            co_return;
        }
        std::optional<std::string>& err = *ran;
        if (err) {
            logf("surface", "{} (after a wait) failed: {}", log_cut(label), log_escape(*err));
            co_return;
        }
    }
}

void step_runner_spawn(asio::any_io_executor ex, StepCursor cursor, HubHandle hub, uint64_t wait_ms) {
    asio::co_spawn(ex, step_runner_task(std::move(cursor), std::move(hub), wait_ms), asio::detached);
}

}  // namespace morvik
