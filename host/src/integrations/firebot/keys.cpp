/*
 * Writes one refresh's lists into the state tree as "firebot." keys and stores the same lists in
 * the handle. Each item's id, or name for a variable, is turned into a key segment by KeySegments,
 * built from the whole list. The segments written are collected per kind, and pruning then handles
 * the keys of items that are gone.
 */
#include "integrations/firebot/keys.hpp"

#include <set>

#include "deck/deck_names.hpp"
#include "integrations/common/prune.hpp"

namespace morvik {

namespace {

using Kept = std::set<std::string, std::less<>>;

// The base ends in a dot and the suffix has none: "firebot.timer.", "t1" and "on" make
// "firebot.timer.t1.on".
void write(StateTree& t, std::string_view base, const std::string& id, std::string_view suffix, Json v) {
    std::string key(base);
    key.append(id).append(".").append(suffix);
    state_publish(t, key, std::move(v));
}

}  // namespace

FirebotKeys firebot_keys(const FirebotLists& l) {
    // Gives a reader for the chosen member. The spelled-out return type hands back a reference to
    // the item's own string; plain auto would return a copy.
    auto by = [](auto member) { return [member](const auto& e) -> const std::string& { return e.*member; }; };
    // These fill FirebotKeys by position, so their order must match its members: counters, timers,
    // queues, variables.
    return {KeySegments("firebot.counter", l.counters, by(&FirebotCounter::id)),
            KeySegments("firebot.timer", l.timers, by(&FirebotTimer::id)),
            KeySegments("firebot.queue", l.queues, by(&FirebotQueue::id)),
            KeySegments("firebot.var", l.variables, by(&FirebotVariable::name))};
}

void firebot_publish(FirebotHandle& h, std::optional<FirebotLists> lists) {
    h.state->with([&](StateTree& t) {
        state_publish(t, "firebot.connected", lists.has_value());
        // Without lists, the item keys and "firebot.chat" keep their last values.
        if (!lists) return;
        state_publish(t, "firebot.chat", lists->chat);
        Kept counters, timers, queues, vars;
        const FirebotKeys ids = firebot_keys(*lists);
        for (const FirebotCounter& c : lists->counters) {
            std::string s = ids.counters.of(c.id);
            write(t, "firebot.counter.", s, "name", c.name);
            write(t, "firebot.counter.", s, "value", c.value);
            counters.insert(std::move(s));
        }
        for (const FirebotTimer& x : lists->timers) {
            std::string s = ids.timers.of(x.id);
            write(t, "firebot.timer.", s, "name", x.name);
            write(t, "firebot.timer.", s, "on", x.active);
            timers.insert(std::move(s));
        }
        for (const FirebotQueue& q : lists->queues) {
            std::string s = ids.queues.of(q.id);
            write(t, "firebot.queue.", s, "name", q.name);
            write(t, "firebot.queue.", s, "paused", q.paused);
            write(t, "firebot.queue.", s, "waiting", q.length);
            queues.insert(std::move(s));
        }
        for (const FirebotVariable& v : lists->variables) {
            std::string s = ids.variables.of(v.name);
            if (!vars.insert(s).second) continue;  // a name listed twice: the first wins
            write(t, "firebot.var.", s, "name", v.name);
            write(t, "firebot.var.", s, "value", v.data);
        }
        // Pruning must follow the loops: the sets are complete only then, and a segment not yet
        // collected would count as vanished.
        prune_vanished(t, "firebot.counter.", counters);
        prune_vanished(t, "firebot.timer.", timers);
        prune_vanished(t, "firebot.queue.", queues);
        prune_vanished(t, "firebot.var.", vars);
    });
    // The lambda works on lists by reference, so they may be moved into the handle only after it
    // has returned.
    h.lists.set(std::move(lists));
}

}  // namespace morvik
