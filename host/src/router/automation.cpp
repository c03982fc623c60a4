/*
 * Turns the deck's automation entries into checked condition-and-steps records and starts their
 * steps when a condition rises. Reading gives each entry that isn't switched off one of two ends:
 * a runnable record, or a logged problem. The runner's tick compares each condition with its truth
 * at the tick before and returns the automations to start; the task spawns a step runner for each.
 * Between ticks the task sleeps on a timer, or on the new-deck signal while there is nothing to
 * watch.
 */
#include "router/automation.hpp"

#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "deck/flows.hpp"
#include "engine/verbs.hpp"
#include "pc/system.hpp"
#include "router/action_text.hpp"
#include "hub/hub.hpp"
#include "router/logic.hpp"
#include "deck/logic_check.hpp"
#include "router/step_runner.hpp"
#include "deck/verb_ids.hpp"
#include "pages/compile.hpp"

namespace morvik {

namespace {

// Length is counted in bytes: 64 pass, 65 do not. Capitals, hyphens and bytes outside ASCII match
// none of the ranges, so "Lamp" and "lamp-1" fail while "lamp_1" passes.
bool automation_id_ok(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// One element: the automation, or its first problem.
std::expected<Automation, std::string> automation_one(const Json& el, size_t index, ConditionCache& conditions) {
    // The index counts switched-off entries too, since the caller advances it before skipping
    // them: the 65th element (index 64) is refused even when some before it are off.
    if (index >= kAutomationsMax) return std::unexpected(fmt::format("a deck runs at most {} automations", kAutomationsMax));
    Automation a;
    const std::string* id = json_member_str(el, "id");
    if (!id || !automation_id_ok(*id)) return std::unexpected("an automation's id is 1 to 64 of a-z, 0-9 and _");
    a.id = *id;
    const std::string* when = json_member_str(el, "when");
    a.when = when ? std::string(trim_space(*when)) : std::string();
    // A missing condition and one made only of spaces both arrive here empty and get the same
    // message.
    if (a.when.empty()) return std::unexpected("choose what it waits for");
    auto compiled = conditions.get(a.when);
    if (!compiled->ok) return std::unexpected("its condition: " + compiled->error);
    const Json* steps = json_member(el, "steps");
    if (!steps) return std::unexpected("add what it does");
    auto read = actions_deserialize(*steps);
    // Two failures meet here: a value that isn't an array, and steps that can't be read. The
    // reader's own error is used when there is one, as it says more than "not a list".
    if (!steps->is_array() || !read) {
        std::string why = read ? std::string("not a list") : read.error().message();
        return std::unexpected("its steps are not steps: " + why);
    }
    if (read->empty()) return std::unexpected("add what it does");
    a.steps = std::move(*read);
    bool waited = false;
    if (auto problem = steps_check(a.steps, "event", 0, waited, automation_step_check)) return std::unexpected(*problem);
    const Json* cooldown = json_member(el, "cooldown_ms");
    // A negative number is no JSON integer here: it takes the default.
    std::optional<uint64_t> ms = cooldown ? json_integer(*cooldown) : std::nullopt;
    // The default stands in only when no integer was read, while the floor applies to any value:
    // no cooldown gives 1000, 0 or 50 gives 100, and 5000 stays 5000.
    a.cooldown_ms = std::max(ms.value_or(kAutomationCooldownDefault), kAutomationCooldownMin);
    return a;
}

}  // namespace

// None means the step may run. The tests go in order and the first match decides: page moves are
// refused before any family is asked, engine verbs pass without a look at their settings, and
// system and router verbs pass only if their settings do.
std::optional<std::string> automation_step_check(std::string_view verb, const deck::Action& step) {
    if (verb == "deck.next_page" || verb == "deck.prev_page" || verb == "deck.go_page")
        return std::string("a page move needs a phone's press; an automation has none");
    if (is_engine_verb(verb)) return std::nullopt;
    if (is_system_verb(verb)) {
        if (auto c = system_verb_check(verb, step.settings); !c) return c.error().message();
        return std::nullopt;
    }
    if (is_router_verb(verb)) return check_action_settings(verb, step.settings);
    return fmt::format("action '{}' is not one this PC can run", verb);
}

// The shared pointer made below owns nothing, so it never frees the caller's deck, and `raw` must
// stay alive throughout the call. The result holds its own strings and steps and may outlive the
// deck.
AutomationsRead automations_read(const Deck& raw, ConditionCache& conditions) {
    AutomationsRead out;
    // The caller's deck is borrowed, and copied only when a flow changes it.
    const std::shared_ptr<const Deck> deck =
        flows_normalise(std::shared_ptr<const Deck>(std::shared_ptr<void>(), &raw));
    auto member = deck->extra.find("automations");
    if (member == deck->extra.end() || !member->second.is_array()) return out;
    size_t index = 0;
    // Edges and cooldowns are kept by id: a second automation of one id
    // would share them and run again at every cooldown.
    std::set<std::string> ids;
    for (const Json& el : member->second) {
        size_t i = index++;
        // Only a literal false switches an entry off; a missing or non-boolean "on" leaves it
        // running. A switched-off entry isn't checked and doesn't claim its id.
        if (const Json* on = json_member(el, "on"); on && on->is_boolean() && !on->get<bool>()) continue;
        auto a = automation_one(el, i, conditions);
        // An id is claimed only by an entry that passed its checks, so the first good one in array
        // order wins and a broken one before it doesn't block it.
        if (a && !ids.insert(a->id).second)
            a = std::unexpected(std::string("another automation in this deck already has its id"));
        if (a) {
            out.list.push_back(std::move(*a));
            continue;
        }
        const std::string* id = json_member_str(el, "id");
        std::string id_text = id ? *id : std::string();
        log_line("automation", fmt::format("'{}' not run: {}", log_escape(id_text), log_escape(a.error())));
        // An entry without an id is only logged, as there is no key to report it under.
        if (!id_text.empty()) out.problems.insert_or_assign(id_text, check_feedback(a.error()));
    }
    return out;
}

// The returned pointers lead into `list`, which is replaced when the deck changes, so the caller
// must be done with them before the next tick.
std::vector<const Automation*> AutomationRunner::tick(IntegrationHub& hub, std::chrono::steady_clock::time_point now) {
    std::vector<const Automation*> start;
    uint64_t generation = hub.deck_channel->read().deck_generation;
    // An unset generation counts as a new deck, so the first tick loads and starts nothing.
    // `last_run` is kept across a reload: an automation that keeps its id also keeps its running
    // cooldown.
    if (!seen_generation || *seen_generation != generation) {
        seen_generation = generation;
        auto deck = live_deck_snapshot(hub);
        list = deck ? automations_read(*deck, hub.conditions).list : std::vector<Automation>{};
        // A condition already true when the deck arrives waits until it has been false.
        edges.clear();
        for (const Automation& a : list) edges[a.id] = state_condition_eval(hub, a.when);
        return start;
    }
    for (const Automation& a : list) {
        // The cache's lock is taken inside the state lock here, so the cache must not reach for
        // the state while it holds its own.
        bool t = hub.state->with([&](StateTree& tree) { return condition_eval(a.when, tree, hub.conditions); });
        auto before = edges.find(a.id);
        bool rose = t && before != edges.end() && !before->second;
        // Stored before the cooldown test, so a rise during the cooldown is used up. With a
        // cooldown of 1000, a run at 0 and a new rise at 600, nothing starts at 1000 even if the
        // condition is still true; it must turn false and rise again.
        edges[a.id] = t;
        if (!rose) continue;
        if (auto last = last_run.find(a.id);
            last != last_run.end() && now - last->second < std::chrono::milliseconds(a.cooldown_ms))
            continue;  // the edge is spent
        last_run[a.id] = now;
        log_line("automation", fmt::format("'{}' runs: {} became true", a.id, log_escape(a.when)));
        start.push_back(&a);
    }
    return start;
}

boost::asio::awaitable<void> automation_runner(std::shared_ptr<IntegrationHub> hub) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex);
    // Woken by every new deck, so a deck without automations costs no ticks.
    auto new_deck = std::make_shared<Signal>();
    // Subscribed before the first tick, so no deck can slip in between that tick and the
    // subscription.
    auto deck_follower = hub->deck_channel->subscribe(new_deck);
    AutomationRunner runner;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // The cursor gets copies of the id and the steps, so a reload at a later tick can't pull
        // them from under a run still going.
        for (const Automation* a : runner.tick(*hub, std::chrono::steady_clock::now()))
            step_runner_spawn(ex, steps_cursor_new(a->id, a->steps), hub, 0);
        if (runner.list.empty()) {
            auto woken = new_deck->wait();
            co_await std::move(woken);
            next = std::chrono::steady_clock::now();
            continue;
        }
        // Counted from the previous due time, so the work of a tick doesn't stretch the period:
        // due at 0 and done at 10, the next is at 50, not 60. After a stall the missed ticks are
        // dropped: due at 50 but already 230, it goes at once, then at 280.
        next += kAutomationTick;
        auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;
        timer.expires_at(next);
        auto wait_op = timer.async_wait(boost::asio::use_awaitable);
        co_await std::move(wait_op);
    }
}

}  // namespace morvik
