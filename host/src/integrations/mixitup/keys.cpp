/*
 * Writes a poll's outcome to the state tree and the handle. Without lists only the connected flag
 * is published: command and counter keys stay in the tree, while the handle's lists are emptied.
 * With lists, each item's keys go under a segment made from its ID or name, and the segments
 * gathered on the way tell the pruning which keys to keep.
 */
#include "integrations/mixitup/keys.hpp"

#include <set>

#include "deck/deck_names.hpp"
#include "integrations/common/prune.hpp"

namespace morvik {

void mixitup_publish(MixitupHandle& h, std::optional<MixitupLists> lists) {
    h.state->with([&](StateTree& t) {
        state_publish(t, "mixitup.connected", lists.has_value());
        if (!lists) return;
        std::set<std::string, std::less<>> commands, counters;
        const KeySegments command_ids("mixitup.command", lists->commands, [](const MixitupCommand& c) -> const std::string& { return c.ID; });
        const KeySegments counter_ids("mixitup.counter", lists->counters, [](const MixitupCounter& c) -> const std::string& { return c.Name; });
        for (const MixitupCommand& c : lists->commands) {
            std::string s = command_ids.of(c.ID);
            state_publish(t, "mixitup.command." + s + ".name", c.Name);
            state_publish(t, "mixitup.command." + s + ".on", c.IsEnabled);
            commands.insert(std::move(s));
        }
        for (const MixitupCounter& c : lists->counters) {
            std::string s = counter_ids.of(c.Name);
            if (!counters.insert(s).second) continue;  // a name listed twice: the first wins
            state_publish(t, "mixitup.counter." + s + ".name", c.Name);
            state_publish(t, "mixitup.counter." + s + ".value", c.Amount);
        }
        prune_vanished(t, "mixitup.command.", commands);
        prune_vanished(t, "mixitup.counter.", counters);
    });
    // Last, because the block above still reads the lists that this moves away.
    h.lists.set(std::move(lists));
}

}  // namespace morvik
