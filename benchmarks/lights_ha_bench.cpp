// Lights and Home Assistant on the state tree:
// - a lights refresh of 30 saved lights, one a Hue bridge with 100 lights,
//   10 rooms and 5 zones, from readings to keys under one hold of the state
//   lock (aim: under 1 ms);
// - a get_states answer of 2,000 entities read, listed and published (aim:
//   under 50 ms), and one state_changed event to its keys (aim: under 20 µs).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "integrations/homeassistant/keys.hpp"
#include "integrations/homeassistant/settings.hpp"
#include "integrations/lights/client.hpp"
#include "integrations/lights/hue.hpp"
#include "integrations/lights/keys.hpp"

using namespace morvik;

namespace {

// Builds one refresh's worth of input without any network: the bridge's raw JSON goes through
// lights_hue_entries, the other lights through device_reading, and both end up in one list.
// `round` is 0 or 1 here and shifts the values, so the two lists differ where a real refresh
// would.
std::vector<LightReading> readings(int round) {
    Device bridge{"hue_bridge", "hue", "Bridge", "10.0.0.2", 80, "key", ""};
    Json lights = Json::object(), groups = Json::object(), scenes = Json::object();
    // Parity of i + round sets on/off, so every light flips between rounds: light 1 is off at
    // brightness 7 in round 0, on at 8 in round 1. The modulo keeps brightness within 0 to 253.
    for (int i = 1; i <= 100; ++i)
        lights[std::to_string(i)] = {{"name", "Light " + std::to_string(i)},
                                     {"state", {{"on", (i + round) % 2 == 0}, {"bri", (i * 7 + round) % 254}}}};
    for (int g = 1; g <= 15; ++g)
        groups[std::to_string(g)] = {{"name", "Group " + std::to_string(g)},
                                     {"type", g <= 10 ? "Room" : "Zone"},
                                     {"state", {{"any_on", true}}},
                                     {"action", {{"bri", 100 + round % 2}}}};
    // s % 15 + 1 wraps over the group ids, giving each group four scenes: s0, s15, s30 and s45 all
    // belong to group 1.
    for (int s = 0; s < 60; ++s)
        scenes[fmt::format("s{}", s)] = {{"name", "Scene " + std::to_string(s)}, {"group", std::to_string(s % 15 + 1)}};
    std::vector<LightReading> out = lights_hue_entries(bridge, lights, groups, scenes);
    // These 29 plus the bridge make the 30 saved lights.
    for (int i = 0; i < 29; ++i) {
        Device d{"elgato_" + std::to_string(i), "elgato", "Key " + std::to_string(i), "10.0.1.1", 9123, "", ""};
        auto r = device_reading(d, (i + round) % 2 == 0, 0.01 * ((i + round) % 100));
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

void BM_LightsRefreshKeys(benchmark::State& st) {
    auto state = state_handle_new();
    // Both lists are built before the timed loop, so only publishing is measured. Alternating them
    // makes each pass carry changed values instead of repeating the last ones.
    const std::vector<LightReading> r[2] = {readings(0), readings(1)};
    int round = 0;
    for (auto _ : st) lights_publish(*state, r[round++ & 1]);
    st.counters["entries"] = static_cast<double>(r[0].size());
}
BENCHMARK(BM_LightsRefreshKeys)->Unit(benchmark::kMicrosecond);

// Only sensors depend on `round`: e2 reads 22.5, then 23.5. With n = 2000 that is 286 changed
// entities per pass, the rest staying equal.
Json states(int n, int round) {
    static const char* domains[] = {"light", "switch", "sensor", "climate", "media_player", "binary_sensor", "cover"};
    Json a = Json::array();
    for (int i = 0; i < n; ++i) {
        std::string d = domains[i % 7];
        a.push_back({{"entity_id", d + ".e" + std::to_string(i)},
                     {"state", d == "sensor" ? std::to_string(20 + (i + round) % 10) + ".5" : "on"},
                     {"attributes", {{"friendly_name", "Entity " + std::to_string(i)}, {"unit_of_measurement", "°C"},
                                     {"temperature", 21}, {"current_temperature", 20.5}}}});
    }
    return a;
}

void BM_HaGetStates2000(benchmark::State& st) {
    auto h = ha_new(state_handle_new());
    const Json s[2] = {states(2000, 0), states(2000, 1)};
    int round = 0;
    for (auto _ : st) ha_read_states(*h, s[round++ & 1]);
}
BENCHMARK(BM_HaGetStates2000)->Unit(benchmark::kMillisecond);

void BM_HaStateChanged(benchmark::State& st) {
    auto h = ha_new(state_handle_new());
    // Fills the tree first, so the single event is timed against 2,000 entities already present.
    // Entity 3 falls on "climate" (3 % 7 = 3), which is why the loop's id is climate.e3.
    ha_read_states(*h, states(2000, 0));
    const Json s[2] = {{{"state", "heat"}, {"attributes", {{"temperature", 21}, {"current_temperature", 20.5},
                                                           {"friendly_name", "Living room"}}}},
                       {{"state", "off"}, {"attributes", {{"temperature", 19}, {"current_temperature", 20.0},
                                                          {"friendly_name", "Living room"}}}}};
    int round = 0;
    for (auto _ : st) ha_publish_entity(*h, "climate.e3", s[round++ & 1]);
}
BENCHMARK(BM_HaStateChanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
