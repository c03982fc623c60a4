#include "integrations/lights/keys.hpp"

#include <cmath>
#include <set>

namespace morvik {

double light_level_shown(double level) { return std::round(level * 1000.0) / 1000.0; }

void lights_publish(SharedState& state, const std::vector<LightReading>& readings) {
    std::set<std::string, std::less<>> ids;
    for (const LightReading& r : readings) ids.insert(r.entry.id);
    state.with([&](StateTree& t) {
        for (const LightReading& r : readings) {
            const std::string base = "light." + r.entry.id + ".";
            state_publish(t, base + "name", r.entry.name);
            state_publish(t, base + "on", r.on);
            state_publish(t, base + "level", state_number(light_level_shown(r.level)));
        }
        for (const std::string& key : state_keys_with_prefix(t, "light.")) {
            if (key.size() < 11 || !key.ends_with(".name")) continue;
            std::string_view id = std::string_view(key).substr(6, key.size() - 11);
            if (ids.contains(id)) continue;
            const Json* v = state_get(t, key);
            if (!v || v->is_null()) continue;
            state_publish(t, key, nullptr);
            state_publish(t, "light." + std::string(id) + ".on", false);
        }
    });
}

}  // namespace morvik
