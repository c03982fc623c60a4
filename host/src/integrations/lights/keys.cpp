/*
 * Turns one refresh's results into state keys: ids are sorted into read and kept sets first, then
 * all changes to the state happen inside a single `state.with` call, ending with the removal of
 * keys outside the kept set.
 */
#include "integrations/lights/keys.hpp"

#include <cmath>

#include "integrations/common/outside_name.hpp"
#include "integrations/common/prune.hpp"

namespace morvik {

// 0.12345 becomes 123.45, rounds to 123 and is shown as 0.123.
double light_level_shown(double level) { return std::round(level * 1000.0) / 1000.0; }

void lights_publish(SharedState& state, const std::vector<LightReading>& readings,
                    const std::set<std::string, std::less<>>& dark, const std::set<std::string, std::less<>>& held) {
    std::set<std::string, std::less<>> read;
    for (const LightReading& r : readings) read.insert(r.entry.id);
    std::set<std::string, std::less<>> kept = read;
    kept.insert(dark.begin(), dark.end());
    // Without the dark and held ids in this set, the prune below would remove their keys,
    // including a dark light's last level.
    kept.insert(held.begin(), held.end());
    state.with([&](StateTree& t) {
        for (const LightReading& r : readings) {
            const std::string base = "light." + r.entry.id + ".";
            state_publish(t, base + "name", outside_name(r.entry.name));
            state_publish(t, base + "on", r.on);
            state_publish(t, base + "level", state_number(light_level_shown(r.level)));
        }
        for (const std::string& id : dark) {
            if (read.contains(id)) continue;  // another light's entry of the same id answered
            const std::string base = "light." + id + ".";
            const Json* name = state_get(t, base + "name");
            // Nothing to do for an entry that has no name key or was already shown gone.
            if (!name || name->is_null()) continue;
            state_publish(t, base + "name", nullptr);
            state_publish(t, base + "on", false);
        }
        prune_vanished(t, "light.", kept);
    });
}

}  // namespace morvik
