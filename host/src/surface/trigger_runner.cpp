#include "surface/trigger_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"
#include "core/log.hpp"
#include "engine/engine_runner.hpp"
#include "hub/step_watch.hpp"
#include "integrations/obs/verbs.hpp"
#include "integrations/reaper/client.hpp"
#include "integrations/reaper/verbs.hpp"
#include "router/action_text.hpp"
#include "router/logic.hpp"
#include "router/router.hpp"
#include "router/step_runner.hpp"
#include "deck/verb_ids.hpp"
#include "pages/compile.hpp"

namespace morvik {

namespace asio = boost::asio;

std::optional<AnswerReceiver<Json>> pending_request_take(IntegrationHub& hub, std::string_view id) {
    return hub.engine.answers->take(id);
}

namespace {

std::string with_causes(const Error& e) {
    std::string out = e.message();
    for (const auto& c : e.causes()) out += ": " + c;
    return out;
}

// What one action gives: none when it is done, else the failure text.
struct ActionRun {
    const RunContext& ctx;
    std::optional<std::pair<std::string, AnswerReceiver<Json>>>& awaited;
    // OBS's confirmation of the last action, when it was one that hands
    // back a confirmation; a later action lets it go.
    std::optional<AnswerReceiver<Json>>& confirmation;
    // Set when the stop stopped waiting for the action while it ran: the
    // press is answered by what it did, the action's end unknown.
    bool& stop_left;
    // Set when the action sent a request to the engine whose answer is
    // awaited.
    bool& asked;

    std::optional<std::string> left() const {
        stop_left = true;
        return std::nullopt;
    }

    void log_failed(const deck::Action& a, std::string_view what) const {
        logf("surface", "{}/{} '{}' failed: {}", log_cut(ctx.control), log_cut(ctx.trigger),
             log_cut(a.action), log_escape(what));
    }

    asio::awaitable<std::optional<std::string>> run(const deck::Action& a) const {
        IntegrationHub& hub = *ctx.hub;
        confirmation.reset();
        std::optional<std::string_view> family;
        StepRoute route = step_route(a.action, family, true);
        std::string verb = family ? std::string(*family) : std::string();
        switch (route) {
        case StepRoute::Unknown: co_return std::string(kNotNowText);
        case StepRoute::HoldKeys: {
            if (!ctx.hold_keys) co_return std::string(kNotNowText);
            // The keys are a named string of their own: GCC 12 destroys a
            // temporary made inside an awaited call twice.
            const std::string* given = json_member_str(a.settings, "keys");
            std::string keys = given ? *given : std::string();
            auto hold_op = ctx.hold_keys(ctx.hub, ctx.control, keys);
            auto held_op = step_unless_stop_leaves(hub, std::move(hold_op));
            std::optional<Status> held = co_await std::move(held_op);
            if (!held) co_return left();
            Status& r = *held;
            if (r) co_return std::nullopt;
            log_failed(a, with_causes(r.error()));
            co_return r.error().message().empty() ? std::string(kPcFailedText) : r.error().message();
        }
        case StepRoute::PageMove: {
            if (!ctx.page_mover) co_return std::string("That page isn't on your deck anymore.");
            co_return ctx.page_mover(verb, a.settings);
        }
        case StepRoute::Router: {
            // OBS verbs run here directly: a start or a pause answers the
            // press only once OBS confirms it.
            if (obs_verb_kind(verb) && hub.obs) {
                auto obs_run_verb_op = obs_run_verb(hub.obs, verb, a.settings);
                auto obs_ran_op = step_unless_stop_leaves(hub, std::move(obs_run_verb_op));
                std::optional<ObsVerbOutcome> ran = co_await std::move(obs_ran_op);
                if (!ran) co_return left();
                ObsVerbOutcome& r = *ran;
                if (r) {
                    if (*r) confirmation = std::move(**r);
                    co_return std::nullopt;
                }
                log_failed(a, r.error().log_text());
                co_return action_error_text(hub, verb, r.error());
            }
            // A pressed play or record answers only once REAPER has started.
            if (is_reaper_verb(verb) && hub.reaper) {
                auto [playing, recording] = hub.state->with([](StateTree& t) {
                    return std::pair{state_get_bool(t, "reaper.playing").value_or(false),
                                     state_get_bool(t, "reaper.recording").value_or(false)};
                });
                auto reaper_run_verb_op = reaper_run_verb(hub.reaper, verb, a.settings);
                auto reaper_ran_op = step_unless_stop_leaves(hub, std::move(reaper_run_verb_op));
                std::optional<VerbResult> ran = co_await std::move(reaper_ran_op);
                if (!ran) co_return left();
                VerbResult& r = *ran;
                if (!r) {
                    log_failed(a, r.error().log_text());
                    co_return action_error_text(hub, verb, r.error());
                }
                if (auto key = reaper_start_key(verb, a.settings, playing, recording)) {
                    auto ex = co_await asio::this_coro::executor;
                    auto [tx, rx] = make_answer_slot<Json>(ex);
                    asio::co_spawn(ex, reaper_start_check(hub.reaper, std::move(*key), std::move(tx)),
                                   asio::detached);
                    confirmation = std::move(rx);
                }
                co_return std::nullopt;
            }
            auto run_integration_verb_op = run_integration_verb(ctx.hub, verb, a.settings);
            auto integration_ran_op = step_unless_stop_leaves(hub, std::move(run_integration_verb_op));
            std::optional<VerbResult> ran = co_await std::move(integration_ran_op);
            if (!ran) co_return left();
            VerbResult& r = *ran;
            if (r) co_return std::nullopt;
            log_failed(a, r.error().log_text());
            co_return action_error_text(hub, verb, r.error());
        }
        case StepRoute::System: {
            if (!hub.system_verbs) co_return std::string(kNotNowText);
            auto system_verbs_op = hub.system_verbs(ctx.hub, verb, a.settings);
            auto system_ran_op = step_unless_stop_leaves(hub, std::move(system_verbs_op));
            std::optional<Status> ran = co_await std::move(system_ran_op);
            if (!ran) co_return left();
            Status& r = *ran;
            if (r) co_return std::nullopt;
            log_failed(a, with_causes(r.error()));
            // A failure that carries no words of its own must still reach
            // the user as a failure.
            co_return r.error().message().empty() ? std::string(kPcFailedText) : r.error().message();
        }
        case StepRoute::Engine: break;
        }
        auto send_engine_verb_op = send_engine_verb(hub.engine, verb, a.settings);
        auto engine_sent_op = step_unless_stop_leaves(hub, std::move(send_engine_verb_op));
        std::optional<Result<Json>> sending = co_await std::move(engine_sent_op);
        if (!sending) co_return left();
        Result<Json>& sent = *sending;
        if (!sent) {
            log_failed(a, sent.error().message());
            co_return engine_refusal_text(*hub.state);
        }
        if (const std::string* id = json_member_str(*sent, "request_id")) {
            if (auto rx = pending_request_take(hub, *id)) {
                if (awaited) pending_request_cancel(hub.engine, awaited->first);
                awaited.emplace(*id, std::move(*rx));
                asked = true;
            }
        }
        co_return std::nullopt;
    }
};

}  // namespace

asio::awaitable<TriggerOutcome> run_trigger_actions(RunContext ctx) {
    auto control = ctx.page->controls.find(ctx.control);
    if (control == ctx.page->controls.end()) {
        logf("surface", "unknown control '{}'", log_cut(ctx.control));
        co_return outcome::Failed{std::string(kNotOnPageText)};
    }
    const Triggers& triggers = *control->second.triggers;
    auto list = triggers.find(ctx.trigger);
    if (list == triggers.end() || list->second.empty()) co_return outcome::NothingToRun{};

    StepCursor cursor = ctx.program ? steps_cursor_new(ctx.control, ctx.program)
                                    : steps_cursor_new(ctx.control, list->second);
    std::optional<std::pair<std::string, AnswerReceiver<Json>>> awaited;
    std::optional<AnswerReceiver<Json>> confirmation;
    // The steps whose confirmation and answer are awaited.
    StepCut confirming, asking;
    bool stop_left = false;
    bool asked = false;
    ActionRun runner{ctx, awaited, confirmation, stop_left, asked};
    for (;;) {
        StepOutcome step = steps_walk(cursor, *ctx.hub);
        if (std::holds_alternative<StepEnd>(step)) break;
        if (auto* cut = std::get_if<StepCut>(&step)) {
            // The host is stopping and no longer waits for this press: it is
            // told what ran and where it stopped.
            steps_cut_log(ctx.control, *cut);
            if (awaited) pending_request_cancel(ctx.hub->engine, awaited->first);
            co_return outcome::Failed{steps_cut_text(*cut)};
        }
        if (auto* failed = std::get_if<StepFailed>(&step)) {
            logf("surface", "{}/{} stopped the list: {}", log_cut(ctx.control), log_cut(ctx.trigger),
                 log_escape(failed->text));
            if (awaited) pending_request_cancel(ctx.hub->engine, awaited->first);
            co_return outcome::Failed{std::move(failed->text)};
        }
        if (auto* wait = std::get_if<StepWait>(&step)) {
            if (wait->yield) {
                // A long run of logic steps, no wait: the thread goes back
                // for a moment and the press walks on.
                auto give_back = async_sleep(std::chrono::milliseconds(0));
                co_await std::move(give_back);
                continue;
            }
            step_runner_spawn(co_await asio::this_coro::executor, std::move(cursor), ctx.hub, wait->ms);
            break;
        }
        const deck::Action& action = std::get<deck::Action>(step);
        asked = false;
        auto run_op = runner.run(action);
        std::optional<std::string> failure = co_await std::move(run_op);
        if (confirmation) confirming = steps_under_way(cursor);
        if (asked) asking = steps_under_way(cursor);
        if (stop_left) {
            // The stop no longer waits for this press: it is told what ran
            // and which step was still running.
            std::string told = steps_stop_left(cursor);
            if (awaited) pending_request_cancel(ctx.hub->engine, awaited->first);
            co_return outcome::Failed{std::move(told)};
        }
        if (failure) {
            logf("surface", "{}/{} '{}' stopped the list: {}", log_cut(ctx.control), log_cut(ctx.trigger),
                 log_cut(action.action), log_escape(*failure));
            if (awaited) pending_request_cancel(ctx.hub->engine, awaited->first);
            co_return outcome::Failed{std::move(*failure)};
        }
    }
    if (confirmation) {
        if (awaited) pending_request_cancel(ctx.hub->engine, awaited->first);
        co_return outcome::Unfinished{std::move(*confirmation), std::move(confirming)};
    }
    if (awaited)
        co_return outcome::AwaitingAnswer{std::move(awaited->first), std::move(awaited->second), std::move(asking)};
    co_return outcome::Done{};
}

}  // namespace morvik
