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
        for (const MixitupCommand& c : lists->commands) {
            std::string s = slug(c.ID);
            state_publish(t, "mixitup.command." + s + ".name", c.Name);
            state_publish(t, "mixitup.command." + s + ".on", c.IsEnabled);
            commands.insert(std::move(s));
        }
        for (const MixitupCounter& c : lists->counters) {
            std::string s = slug(c.Name);
            if (!counters.insert(s).second) continue;  // the first of one slug wins
            state_publish(t, "mixitup.counter." + s + ".name", c.Name);
            state_publish(t, "mixitup.counter." + s + ".value", c.Amount);
        }
        prune_vanished(t, "mixitup.command.", commands);
        prune_vanished(t, "mixitup.counter.", counters);
    });
    h.lists.set(std::move(lists));
}

}  // namespace morvik
