#include "surface/press_task.hpp"

#include <map>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/work_gate.hpp"
#include "engine/engine_runner.hpp"
#include "hub/step_watch.hpp"
#include "pages/served.hpp"
#include "pages/compile.hpp"
#include "pc/system.hpp"
#include "router/logic.hpp"
#include "surface/result_frame.hpp"
#include "surface/session_table.hpp"

namespace morvik {

namespace asio = boost::asio;

namespace {

std::optional<std::string_view> gesture_of(std::string_view trigger) {
    if (trigger == "down" || trigger == "double") return "press";
    if (trigger == "hold" || trigger == "hold_release") return trigger;
    return std::nullopt;
}

void send_frame(FrameSender& out, std::string frame) { out.try_send(std::move(frame)); }
void send_result(FrameSender& out, std::string_view control, const Json& ts, std::string frame,
                 WorkGate::Pass answering = {}) {
    out.send_result(control, ts, std::move(frame), std::move(answering));
}

// The final answer of a completion check as a result frame.
std::string run_reply_frame(std::string_view control, const Json& ts, std::string_view gesture, const Json& answer) {
    const Json* ok = answer.is_object() ? json_member(answer, "ok") : nullptr;
    if (ok && ok->is_boolean() && ok->get<bool>()) return result_frame(control, ts, gesture, true, "");
    const std::string* text = answer.is_object() ? json_member_str(answer, "text") : nullptr;
    std::string said = text ? std::string(trim_space(take_chars(*text, 300))) : std::string();
    return result_frame(control, ts, gesture, false, said.empty() ? std::string(kUnfinishedText) : said);
}

// What the slot gives within `limit`; owns the slot, so it may go on
// alone once the stop no longer waits for it.
asio::awaitable<AnswerResult<Json>> answer_within(AnswerReceiver<Json> answer,
                                                  std::chrono::steady_clock::duration limit) {
    auto wait_op = answer.wait(limit);
    AnswerResult<Json> got = co_await std::move(wait_op);
    co_return got;
}

// The answer of a press whose steps all ran while its step `sent` awaits a
// confirmation: OBS's or REAPER's, or Morvik's answer to request
// `request_id`. Answered by the confirmation, by its absence after `limit`,
// or, once the stop no longer waits for the work under way, by what is
// known: the step was sent. The press's pass goes with its answer.
asio::awaitable<void> confirmation_wait(std::string control, Json ts, std::string gesture, HubHandle hub,
                                        FrameSender out, std::optional<std::string> request_id,
                                        AnswerReceiver<Json> answer, StepCut sent,
                                        std::chrono::steady_clock::duration limit, WorkGate::Pass pass) {
    auto answer_op = answer_within(std::move(answer), limit);
    auto wait_op = step_unless_stop_leaves(*hub, std::move(answer_op));
    std::optional<AnswerResult<Json>> got = co_await std::move(wait_op);
    std::string frame;
    if (got && got->status == AnswerStatus::answer) {
        frame = request_id ? voice_result_frame(control, ts, gesture, *got->value)
                           : run_reply_frame(control, ts, gesture, *got->value);
    } else {
        if (request_id) pending_request_cancel(hub->engine, *request_id);
        if (!got) {
            // Sent and neither confirmed nor refused: not a failure, and not
            // confirmed either; the text says which step went unconfirmed.
            frame = result_frame(control, ts, gesture, nullptr, steps_stop_unconfirmed(control, sent));
        } else if (request_id) {
            logf("surface", "{}: Morvik did not answer request {}", log_cut(control), log_cut(*request_id));
            frame = result_frame(control, ts, gesture, false, kNoAnswerText);
        } else {
            frame = result_frame(control, ts, gesture, false, kUnfinishedText);
        }
    }
    tile_busy_release(*hub, control);
    send_result(out, control, ts, std::move(frame), std::move(pass));
}

// The lists of one page read into steps, so a control pressed again does
// not read its list again. It follows the page of the latest job; it holds
// the page only weakly, so a page that is gone is never mistaken for a new
// one at the same address.
struct ProgramCache {
    std::weak_ptr<const CompiledPage> page;
    std::map<std::pair<std::string, std::string>, StepProgram, std::less<>> programs;

    StepProgram get(const std::shared_ptr<const CompiledPage>& current, const std::string& control,
                    const std::string& trigger, const std::vector<deck::Action>& list) {
        if (page.owner_before(current) || current.owner_before(page) || page.expired()) {
            programs.clear();
            page = current;
        }
        auto key = std::make_pair(control, trigger);
        auto it = programs.find(key);
        if (it == programs.end()) it = programs.emplace(std::move(key), steps_program(list)).first;
        return it->second;
    }
};

// Runs one job; `held_pages` keeps the page each held control began on.
asio::awaitable<void> press_job(PressJob job, HubHandle hub, FrameSender& out, const PressPc& pc,
                                const PressTimings& times,
                                std::map<std::string, std::shared_ptr<const CompiledPage>, std::less<>>& held_pages,
                                ProgramCache& programs) {
    std::shared_ptr<const CompiledPage> page = job.page;
    const std::string& trigger = job.trigger;
    if (trigger == "down" || trigger == "hold") {
        if (job.page) held_pages[job.control] = job.page;
    } else if (trigger == "up" || trigger == "hold_release" || trigger == kHoldLost || trigger == kPressLost) {
        auto it = held_pages.find(job.control);
        if (it != held_pages.end()) {
            page = it->second;
            held_pages.erase(it);
        }
    }
    // What a lost link ended runs no list: it gives back the hold count and
    // lets go of held keys, whether or not a page is left.
    if (trigger == kHoldLost || trigger == kPressLost) {
        if (trigger == kHoldLost && !hold_count_release(*hub, job.control)) {
            logf("surface", "'{}' released, another surface still holds it", log_escape(job.control));
            co_return;
        }
        if (control_held_anywhere(*hub, job.control)) {
            logf("surface", "'{}' released, another surface still holds it", log_escape(job.control));
            co_return;
        }
        if (pc.let_go) {
            auto let_go_op = pc.let_go(hub, job.control);
            co_await std::move(let_go_op);
        }
        co_return;
    }
    if (!page) co_return;

    if (trigger == "hold") {
        hold_count_add(*hub, job.control);
    } else if (trigger == "hold_release") {
        if (!hold_count_release(*hub, job.control)) {
            logf("surface", "'{}' released, another surface still holds it", log_cut(job.control));
            co_return;
        }
        if (pc.let_go) {
            auto let_go_op = pc.let_go(hub, job.control);
            co_await std::move(let_go_op);
        }
    } else if (trigger == "up") {
        if (pc.let_go) {
            auto let_go_op = pc.let_go(hub, job.control);
            co_await std::move(let_go_op);
        }
    }

    // A control that has no list for this trigger runs nothing and is
    // answered with nothing; most lifts end here.
    StepProgram program;
    if (auto control = page->controls.find(job.control); control != page->controls.end()) {
        const Triggers& lists = *control->second.triggers;
        auto list = lists.find(trigger);
        if (list == lists.end() || list->second.empty()) co_return;
        program = programs.get(page, job.control, trigger, list->second);
    }

    // Nothing runs once the host is stopping: what it changed could miss the
    // last save. The surface is told so.
    const auto gesture = gesture_of(trigger);
    const bool answered = job.ts && gesture && trigger != "up";
    WorkGate::Pass pass = hub->taking.enter();
    if (!pass) {
        if (answered)
            send_result(out, job.control, *job.ts, result_frame(job.control, *job.ts, *gesture, false, kHostStoppingText));
        co_return;
    }

    // The pressing surface is made only for a page move.
    RunContext ctx{hub, page, job.control, trigger,
                   [&job, &hub, &page, &out](std::string_view verb, const Json& settings) {
                       PressingSurface surface{job.ts, hub, page, job.control, out};
                       return page_for_device(surface, verb, settings);
                   },
                   pc.hold_keys, std::move(program)};
    auto run_trigger_actions_op = run_trigger_actions(std::move(ctx));
    TriggerOutcome result = co_await std::move(run_trigger_actions_op);

    if (!answered) {
        // Nobody is answered: forget what would have been waited for.
        if (auto* a = std::get_if<outcome::AwaitingAnswer>(&result)) pending_request_cancel(hub->engine, a->request_id);
        co_return;
    }
    const Json& ts = *job.ts;
    // Answered by what it did, even when it ran on into the stop: a step
    // that would have started after the stop stopped waiting was cut, and
    // one still running then was left; either is named in the answer, and
    // no saved value changed after the last save. The pass goes with the
    // answer, so the stop waits for it to be written; a press whose last
    // step awaits a confirmation keeps it through that wait.
    if (std::holds_alternative<outcome::Done>(result)) {
        send_result(out, job.control, ts, result_frame(job.control, ts, *gesture, nullptr, ""), std::move(pass));
    } else if (auto* f = std::get_if<outcome::Failed>(&result)) {
        // A failure is never answered as a success, even one without words.
        send_result(out, job.control, ts,
                    result_frame(job.control, ts, *gesture, false,
                                 f->text.empty() ? std::string(kPcFailedText) : f->text),
                    std::move(pass));
    } else if (auto* a = std::get_if<outcome::AwaitingAnswer>(&result)) {
        tile_busy_add(*hub, job.control);
        asio::co_spawn(co_await asio::this_coro::executor,
                       confirmation_wait(job.control, ts, std::string(*gesture), hub, out, std::move(a->request_id),
                                         std::move(a->answer), std::move(a->sent), times.answer_wait,
                                         std::move(pass)),
                       asio::detached);
    } else if (auto* u = std::get_if<outcome::Unfinished>(&result)) {
        tile_busy_add(*hub, job.control);
        asio::co_spawn(co_await asio::this_coro::executor,
                       confirmation_wait(job.control, ts, std::string(*gesture), hub, out, std::nullopt,
                                         std::move(u->answer), std::move(u->sent), times.unfinished_wait,
                                         std::move(pass)),
                       asio::detached);
    }
}

}  // namespace

asio::awaitable<void> press_hold_task(ChannelReceiver<PressJob> jobs, HubHandle hub, FrameSender out, PressPc pc,
                                      PressTimings times) {
    std::map<std::string, std::shared_ptr<const CompiledPage>, std::less<>> held_pages;
    ProgramCache programs;
    for (;;) {
        // A job already queued is taken without a wait.
        std::optional<PressJob> job;
        TryReceive got = jobs.try_receive(job);
        if (got == TryReceive::closed) break;
        if (got == TryReceive::empty) {
            auto receive_op = jobs.receive();
            job = co_await std::move(receive_op);
            if (!job) break;
        }
        auto press_job_op = press_job(std::move(*job), hub, out, pc, times, held_pages, programs);
        co_await std::move(press_job_op);
    }
}

asio::awaitable<void> press_task_with_pc(ChannelReceiver<PressJob> jobs, HubHandle hub, FrameSender out) {
    PressPc pc{hold_keys_for_tile, let_go};
    auto task = press_hold_task(std::move(jobs), std::move(hub), std::move(out), std::move(pc));
    co_await std::move(task);
}

asio::awaitable<void> hold_cap_task(std::string control, std::optional<Json> ts, SharedPressBook book,
                                    ChannelSender<PressJob> queue, std::shared_ptr<const CompiledPage> page,
                                    uint64_t seq, bool release_on_link_loss, PressTimings times) {
    auto sleep_op = async_sleep(times.hold);
    co_await std::move(sleep_op);
    bool fired = book->with([&](PressBook& b) {
        if (!hold_mark(b, control, seq)) return false;
        queue.try_send(PressJob{control, "hold", page, ts});
        return true;
    });
    if (!fired || !release_on_link_loss) co_return;
    auto sleep_op2 = async_sleep(times.hold_cap - times.hold);
    co_await std::move(sleep_op2);
    book->with([&](PressBook& b) {
        if (!hold_take_if(b, control, seq)) return;
        logf("surface", "hold cap: forcing release of '{}'", log_cut(control));
        queue.try_send(PressJob{control, "hold_release", page, ts});
    });
}

asio::awaitable<void> down_up_task(std::string control, std::optional<Json> ts, SharedPressBook book,
                                   ChannelSender<PressJob> queue, std::shared_ptr<const CompiledPage> page,
                                   uint64_t seq, PressTimings times) {
    auto sleep_op = async_sleep(times.double_window);
    co_await std::move(sleep_op);
    book->with([&](PressBook& b) {
        if (!tap_take_if(b, control, seq)) return;
        queue.try_send(PressJob{control, "down", page, ts});
        queue.try_send(PressJob{control, "up", page, std::nullopt});
    });
}

uint32_t hold_count_add(IntegrationHub& hub, std::string_view control) {
    return hub.hold_counts.with([&](auto& counts) {
        auto it = counts.try_emplace(std::string(control), 0).first;
        return static_cast<uint32_t>(++it->second);
    });
}

bool hold_count_release(IntegrationHub& hub, std::string_view control) {
    return hub.hold_counts.with([&](auto& counts) {
        auto it = counts.find(control);
        if (it == counts.end()) return true;
        if (it->second < 2) {
            counts.erase(it);
            return true;
        }
        --it->second;
        return false;
    });
}

std::optional<std::string> page_for_device(PressingSurface& surface, std::string_view verb, const Json& settings) {
    if (!surface.ts) return std::string(kPageGoneText);
    DeckView view = surface.hub->deck_channel->read();
    if (!view.served) return std::string(kPageGoneText);
    const ServedPages& served = *view.served;
    std::shared_ptr<const CompiledPage> target;
    if (verb == "deck.go_page") {
        const std::string* name = json_member_str(settings, "page");
        auto at = name ? page_index(served, *name) : std::nullopt;
        if (!at) return std::string(kPageNotHereText);
        target = served.pages[*at];
    } else {
        auto at = surface.page ? page_index(served, surface.page->page_id) : std::nullopt;
        if (!at || served.strip_indices.empty()) return std::string(kPageGoneText);
        const auto& strip = served.strip_indices;
        size_t place = 0;
        auto found = std::find(strip.begin(), strip.end(), *at);
        if (found != strip.end()) {
            size_t i = static_cast<size_t>(found - strip.begin());
            place = verb == "deck.next_page" ? (i + 1) % strip.size() : (i + strip.size() - 1) % strip.size();
        }
        target = served.pages[strip[place]];
    }
    Json frame{{"c", surface.control},
               {"page_id", target->page_id},
               {"t", "goto"},
               {"tile_id", nullptr},
               {"ts", *surface.ts}};
    send_frame(surface.out, json_dump(frame));
    return std::nullopt;
}

void tile_busy_add(IntegrationHub& hub, std::string_view tile) {
    hub.tile_busy.with([&](auto& counts) {
        hub.state->with([&](StateTree& t) {
            const Json* avail = state_get(t, fmt::format("tile.{}.avail", tile));
            if (avail && avail->is_string() && *avail != "starting" && *avail != "ready") return;
            ++counts[std::string(tile)];
            state_set_tile_avail(t, tile, "starting", "");
        });
    });
}

void tile_busy_release(IntegrationHub& hub, std::string_view tile) {
    hub.tile_busy.with([&](auto& counts) {
        auto it = counts.find(tile);
        if (it == counts.end()) return;
        if (--it->second > 0) return;
        counts.erase(it);
        hub.state->with([&](StateTree& t) {
            const Json* avail = state_get(t, fmt::format("tile.{}.avail", tile));
            if (avail && *avail == "starting") state_set_tile_avail(t, tile, "ready", "");
        });
    });
}

std::string voice_result_frame(std::string_view control, const Json& ts, std::string_view gesture,
                               const Json& answer) {
    const Json* ok = answer.is_object() ? json_member(answer, "ok") : nullptr;
    if (ok && ok->is_boolean() && ok->get<bool>()) return result_frame(control, ts, gesture, true, "");
    const std::string* text = answer.is_object() ? json_member_str(answer, "text") : nullptr;
    const std::string* reason = answer.is_object() ? json_member_str(answer, "reason") : nullptr;
    std::string said(trim_space(take_chars(text ? drop_controls(*text) : std::string(), 300)));
    if (!said.empty())
        logf("persona", "Morvik refused ({}): {}", reason ? log_cut(*reason) : std::string("no reason"),
             log_cut(said));
    std::string_view shown = "Morvik couldn't change the voice.";
    if (reason) {
        if (*reason == "paused") shown = "AI voices are paused for now. They'll be back in a later update.";
        else if (*reason == "no_voice") shown = "Pick a voice in Morvik first.";
        else if (*reason == "unknown_voice") shown = "Morvik doesn't have that voice.";
        else if (*reason == "ai_unavailable") shown = "AI voices can't run on this PC right now.";
    }
    return result_frame(control, ts, gesture, false, shown);
}

}  // namespace morvik
