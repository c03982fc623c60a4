/*
 * Copies the game's two shared-memory pages and decodes the copies at fixed byte offsets into
 * "acc." keys. acc_open does the blocking copy, while acc_read works on plain byte spans and so
 * needs no running game. The length check that opens acc_read is what lets its reads be
 * dereferenced without a test of their own.
 */
#include "integrations/acc/keys.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace morvik {

// The pages are read one after the other, so the two copies can come from slightly different
// moments.
std::optional<AccCopy> acc_open(const AccPages& pages) {
    auto physics = shm_read(pages.physics, kAccPhysicsBytes);
    if (!physics) return std::nullopt;
    auto graphics = shm_read(pages.graphics, kAccGraphicsBytes);
    if (!graphics) return std::nullopt;
    return AccCopy{std::move(*physics), std::move(*graphics)};
}

std::string acc_lap_text(int32_t ms) {
    // The upper bound is 59:59.999, the last time that needs no hours; 83456 splits into 1, 23 and
    // 456.
    if (ms < 1 || ms > 3'599'999) return "--";
    return fmt::format("{}:{:02}.{:03}", ms / 60000, (ms / 1000) % 60, ms % 1000);
}

std::string acc_time_left_text(float ms) {
    if (!std::isfinite(ms) || ms <= 0.0f) return "--";
    const int64_t s = sim_trunc(static_cast<double>(ms / 1000.0f));
    if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

namespace {

// The order is the page's flag numbering, counted from 1, so moving a name would mislabel flags.
constexpr std::array<std::string_view, 8> kFlagNames = {"blue",      "yellow",  "black", "white",
                                                        "checkered", "penalty", "green", "orange"};

}  // namespace

std::optional<SimPairs> acc_read(std::span<const unsigned char> physics, std::span<const unsigned char> graphics) {
    if (physics.size() < kAccPhysicsBytes || graphics.size() < kAccGraphicsBytes) return std::nullopt;
    // Every offset below lies inside the sizes just checked.
    auto p = [&](uint64_t at) { return *sim_i32(physics, at); };
    auto g = [&](uint64_t at) { return *sim_i32(graphics, at); };
    const int32_t status = g(4);
    const bool live = status == 2;
    const int32_t flag = g(1224);
    const int32_t lights = g(1296);
    const int32_t wipers = g(1304);
    SimPairs out;
    // 25 keys added by name plus the 8 flags.
    out.reserve(33);
    // Every key goes through one helper: with an emplace_back per line GCC 12 at -O3
    // warns about array bounds it cannot see were reserved (a false positive).
    auto add = [&out](const char* key, Json value) { out.emplace_back(key, std::move(value)); };
    add("acc.running", true);
    add("acc.live", live);
    add("acc.position", g(136));
    // Widened first, because adding one to the largest 32-bit value would overflow.
    add("acc.lap", int64_t(g(132)) + 1);
    add("acc.last_lap", acc_lap_text(g(144)));
    add("acc.best_lap", acc_lap_text(g(148)));
    add("acc.time_left", acc_time_left_text(*sim_f32(graphics, 152)));
    add("acc.fuel", sim_tenths(*sim_f32(physics, 12)));
    add("acc.fuel_laps", sim_tenths(*sim_f32(graphics, 1412)));
    add("acc.tc", g(1268));
    add("acc.tc_cut", g(1272));
    add("acc.abs", g(1280));
    add("acc.engine_map", int64_t(g(1276)) + 1);
    add("acc.pit_limiter", p(248) != 0);
    add("acc.tc_acting", p(672) != 0);
    add("acc.abs_acting", p(676) != 0);
    add("acc.ignition", p(772) != 0);
    add("acc.in_pit", g(160) != 0);
    add("acc.in_pit_lane", g(1236) != 0);
    add("acc.lights", lights);
    add("acc.lights_on", lights > 0);
    add("acc.rain_lights", g(1288) != 0);
    add("acc.flashing", g(1292) != 0);
    add("acc.wipers", wipers);
    add("acc.wipers_on", wipers > 0);
    // Flag value 2 sets only "acc.flag.yellow"; a reading that isn't live clears all eight.
    for (size_t i = 0; i < kFlagNames.size(); ++i)
        out.emplace_back(fmt::format("acc.flag.{}", kFlagNames[i]), live && flag == int32_t(i + 1));
    return out;
}

}  // namespace morvik
