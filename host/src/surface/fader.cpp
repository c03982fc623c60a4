/*
 * Queues fader moves and runs them one at a time as verbs. The session pushes jobs into a
 * FaderLane, where a newer move for the same control and page folds into the waiting one.
 * fader_lane_task takes jobs from the front and hands them to fader_move, which works out a
 * position from 0 to 1 and sends it to the integration router or the engine. One mutex guards the
 * queue and the closed flag, and a signal wakes the task after a push or a close.
 */
#include "surface/fader.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/work_gate.hpp"
#include "deck/verb_family.hpp"
#include "router/router.hpp"
#include "deck/verb_ids.hpp"
#include "pages/compile.hpp"

namespace morvik {

namespace {

// The read key's value as a number, or none.
std::optional<double> current_value(IntegrationHub& hub, std::string_view key) {
    // The number is copied out inside the callback, so no pointer into the tree is used after it
    // returns.
    return hub.state->with([&](StateTree& t) -> std::optional<double> {
        const Json* v = state_get(t, key);
        if (!v || !v->is_number()) return std::nullopt;
        return v->get<double>();
    });
}

}  // namespace

boost::asio::awaitable<FaderResult> fader_move(HubHandle hub, std::shared_ptr<const CompiledPage> page,
                                               std::string control, double value, bool nudge) {
    // A position that is no number would reach the engine as null or as a
    // clamped infinity; neither is a move the user made.
    if (!std::isfinite(value)) co_return std::unexpected(fmt::format("fader position for '{}' is not a number", control));
    auto it = page->controls.find(control);
    if (it == page->controls.end()) co_return std::unexpected(fmt::format("unknown control '{}'", control));
    if (!it->second.value) co_return std::unexpected(fmt::format("control '{}' has no value binding", control));
    const CompiledValue& binding = *it->second.value;

    double pos = value;
    // A nudge starts from the state tree's value: 0.9 there and a nudge of 0.25 give 1.15, which
    // the clamp below makes 1.0.
    if (nudge) {
        auto now = current_value(*hub, binding.read);
        if (!now)
            co_return std::unexpected(fmt::format(
                "cannot nudge '{}': no value for {} yet (the engine has not answered state_snapshot)", control,
                binding.read));
        pos = *now + value;
        // Two finite numbers can still add up to infinity, so the sum is tested again before the
        // clamp could turn it into a plain 1.0.
        if (!std::isfinite(pos)) co_return std::unexpected(fmt::format("fader position for '{}' is not a number", control));
    }
    pos = std::clamp(pos, 0.0, 1.0);

    auto family = verb_family(binding.write.action);
    if (!family) co_return std::unexpected(fmt::format("'{}' is not an action this PC runs", binding.write.action));
    std::string verb(*family);
    // This is a copy, since the page is shared and const. Settings that are no object give way to
    // an empty one so that "pos" can be set, and a "pos" already there is overwritten.
    Json settings = binding.write.settings.is_object() ? binding.write.settings : Json::object();
    settings["pos"] = pos;

    if (is_router_verb(verb)) {
        auto run_integration_verb_op = run_integration_verb(hub, std::move(verb), std::move(settings));
        VerbResult r = co_await std::move(run_integration_verb_op);
        if (!r) co_return std::unexpected(r.error().display());
        co_return FaderResult{};
    }
    auto send_engine_verb_op = send_engine_verb(hub->engine, std::move(verb), std::move(settings));
    // Only failure matters here; the Json the engine answers with is dropped.
    Result<Json> sent = co_await std::move(send_engine_verb_op);
    if (!sent) co_return std::unexpected(sent.error().message());
    co_return FaderResult{};
}

void FaderLane::push(FaderMoveJob job) {
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        // The control's latest waiting move, when it is for the same page.
        auto it = std::find_if(jobs_.rbegin(), jobs_.rend(), [&](const FaderMoveJob& j) { return j.control == job.control; });
        if (it == jobs_.rend() || it->page != job.page) {
            jobs_.push_back(std::move(job));
        } else if (!job.nudge) {
            it->value = job.value;
            it->nudge = false;
        } else if (it->nudge) {
            it->value += job.value;
        } else {
            // A position and then a nudge: the nudge goes from that position.
            it->value = std::clamp(it->value, 0.0, 1.0) + job.value;
        }
    }
    // Notified after the lock is released, so the woken task does not run straight into a held
    // mutex.
    ready_.notify();
}

void FaderLane::close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    ready_.notify();
}

std::size_t FaderLane::waiting() {
    std::lock_guard lk(mu_);
    return jobs_.size();
}

// A wake-up does not promise a job, as a folded push notifies too, so the queue is looked at again
// each time round. Jobs are tested before closed_, which lets the waiting ones out after a close.
// The lock ends before the wait, so the mutex is never held while the coroutine is suspended.
boost::asio::awaitable<std::optional<FaderMoveJob>> FaderLane::next() {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (!jobs_.empty()) {
                FaderMoveJob job = std::move(jobs_.front());
                jobs_.pop_front();
                co_return job;
            }
            if (closed_) co_return std::nullopt;
        }
        auto woken = ready_.wait();
        co_await std::move(woken);
    }
}

boost::asio::awaitable<void> fader_lane_task(std::shared_ptr<FaderLane> lane, HubHandle hub,
                                             ChannelSender<std::string> out) {
    bool stopping_told = false;
    for (;;) {
        auto next = lane->next();
        std::optional<FaderMoveJob> job = co_await std::move(next);
        if (!job) co_return;
        // Once the host is stopping no move runs; the surface is told once.
        WorkGate::Pass pass;
        // The pass lives to the end of this turn of the loop, and so is held across the awaited
        // move.
        if (hub) pass = hub->taking.enter();
        if (hub && !pass) {
            if (!std::exchange(stopping_told, true))
                out.try_send(json_dump(Json{{"t", "error"}, {"error", kHostStoppingText}}));
            // Going on rather than returning keeps emptying the lane until it is closed.
            continue;
        }
        auto move = fader_move(hub, std::move(job->page), std::move(job->control), job->value, job->nudge);
        FaderResult r = co_await std::move(move);
        if (!r) out.try_send(json_dump(Json{{"t", "error"}, {"error", r.error()}}));
    }
}

}  // namespace morvik
