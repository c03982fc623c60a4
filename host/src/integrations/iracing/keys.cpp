/*
 * Turns a copied block of telemetry memory into the "ir." key and value pairs. A reading builds
 * the variable index, picks one data buffer, then looks up variables by name, adding each one's
 * offset to the buffer's and decoding by type. Without an index or a buffer there is no reading at
 * all, while a missing variable only turns its own key to null, false or "--". The telemetry
 * struct borrows the bytes through a span, so the copy must outlive it.
 */
#include "integrations/iracing/keys.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace morvik {

std::optional<SimBytes> iracing_open(std::string_view name) {
    auto copy = shm_read(name, kIracingMemoryBytes);
    // The buffer table starts at byte 48, so a shorter copy has no buffer entry to read.
    if (!copy || copy->size() < 48) return std::nullopt;
    return copy;
}

// Reads the status word at byte 4, the variable count at 24 and the headers' offset at 28, then
// walks the headers. One bad header rejects the whole index rather than leaving a partial one.
std::optional<std::map<std::string, IracingVar, std::less<>>> iracing_var_index(std::span<const unsigned char> m) {
    const uint64_t len = m.size();
    auto status = sim_i32(m, 4);
    if (len < 8 || !status || (*status & 1) == 0) return std::nullopt;
    auto count = sim_i32(m, 24);
    if (len < 28 || !count || *count < 0) return std::nullopt;
    auto headers = sim_i32(m, 28);
    if (len < 32 || !headers || *headers < 0) return std::nullopt;
    // The cap bounds the walk before it starts, however large the count in memory is.
    if (*count > kIracingVarsMax) return std::nullopt;
    std::map<std::string, IracingVar, std::less<>> vars;
    for (uint64_t i = 0; i < uint64_t(*count); ++i) {
        // At most 10,000 headers of 144 bytes past a 31-bit offset: no 64-bit overflow.
        const uint64_t at = uint64_t(*headers) + kIracingVarHeaderBytes * i;
        // With a whole header known to be inside, the type at +0, the offset at +4 and the 32-byte
        // name at +16 can be read without further checks.
        if (at + kIracingVarHeaderBytes > len) return std::nullopt;
        const unsigned char* name = m.data() + at + 16;
        // A name that fills its 32 bytes has no terminating zero, so the scan also stops at 32.
        size_t n = 0;
        while (n < 32 && name[n] != 0) ++n;
        int32_t type = *sim_i32(m, at);
        int32_t offset = *sim_i32(m, at + 4);
        if (offset < 0) return std::nullopt;
        // When two headers carry the same name, the later one wins.
        vars.insert_or_assign(utf8_lossy(std::string_view(reinterpret_cast<const char*>(name), n)),
                              IracingVar{type, uint64_t(offset)});
    }
    return vars;
}

std::optional<uint64_t> iracing_buffer(std::span<const unsigned char> m) {
    const uint64_t len = m.size();
    auto count = sim_i32(m, 32);
    if (len < 36 || !count || *count < 0) return std::nullopt;
    // A count of 0 still tries one entry and a count above 4 is cut: 0 gives 1, 3 gives 3, 9 gives
    // 4.
    const int32_t n = *count == 0 ? 1 : std::min<int32_t>(*count, 4);
    struct Candidate {
        int32_t tick;
        uint64_t offset;
    };
    std::vector<Candidate> candidates;
    for (int32_t i = 0; i < n; ++i) {
        const uint64_t entry = 48 + 16 * uint64_t(i);
        // An entry needs 8 bytes, tick then offset. One that doesn't fit, or has a negative
        // offset, is skipped, and the others still count.
        if (entry + 8 > len) continue;
        int32_t offset = *sim_i32(m, entry + 4);
        if (offset < 0) continue;
        candidates.push_back({*sim_i32(m, entry), uint64_t(offset)});
    }
    // Newest first: ticks 7, 9, 8 sort to 9, 8, 7 and the buffer with tick 8 is used. Equal ticks
    // keep their table order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.tick > b.tick; });
    // The newest buffer may still be being written: the one before it is whole.
    if (candidates.size() >= 2) return candidates[1].offset;
    if (candidates.size() == 1) return candidates[0].offset;
    return std::nullopt;
}

std::optional<Json> iracing_var_value(std::span<const unsigned char> m, uint64_t buffer, uint64_t offset,
                                      int32_t type) {
    const uint64_t len = m.size();
    // Both come from 31-bit fields, but the sum is checked for wrap all the same.
    if (buffer > std::numeric_limits<uint64_t>::max() - offset) return std::nullopt;
    const uint64_t at = buffer + offset;
    switch (type) {
        case 0:
            if (at >= len) return std::nullopt;
            return Json(uint64_t(m[at]));
        case 1:
            if (at >= len) return std::nullopt;
            return Json(m[at] != 0);
        case 2:
        case 3: {
            auto v = sim_i32(m, at);
            if (!v) return std::nullopt;
            return Json(int64_t(*v));
        }
        case 4: {
            auto v = sim_f32(m, at);
            if (!v) return std::nullopt;
            return state_number(double(*v));
        }
        case 5: {
            auto v = sim_f64(m, at);
            if (!v) return std::nullopt;
            return state_number(*v);
        }
        default:
            return std::nullopt;
    }
}

std::optional<double> iracing_var(const IracingTelemetry& t, std::string_view name) {
    auto it = t.vars.find(name);
    if (it == t.vars.end()) return std::nullopt;
    auto v = iracing_var_value(t.memory, t.buffer, it->second.offset, it->second.type);
    // A bool variable decodes to a JSON boolean, not a number, so it ends here; bool_var reads
    // those.
    if (!v || !v->is_number()) return std::nullopt;
    double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::string lap_time_text(bool exists, double seconds, std::string_view fallback) {
    if (!exists || !std::isfinite(seconds) || seconds <= 0) return std::string(fallback);
    // Rounding to whole milliseconds before splitting lets the carry reach the minutes: 59.9996
    // becomes 60000 ms and prints "1:00.000", not "0:60.000".
    const int64_t ms = sim_trunc(std::round(seconds * 1000.0));
    const int64_t minutes = ms / 60000;
    return fmt::format("{}:{:02}.{:03}", minutes, ms / 1000 - minutes * 60, ms % 1000);
}

std::string iracing_time_left_text(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds >= 604800.0) return "--";
    const int64_t s = sim_trunc(*seconds);
    if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
    // 3661 seconds gives 1 hour, 61 % 60 = 1 minute and 1 second: "1:01:01".
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

namespace {

struct Mask {
    std::string_view name;
    uint32_t mask;
};
// A flag is shown when at least one bit of its mask is set. Yellow covers four bits: 0x8, 0x100,
// 0x4000 and 0x8000.
constexpr std::array<Mask, 7> kFlags = {{{"checkered", 0x1},
                                         {"white", 0x2},
                                         {"green", 0x4},
                                         {"yellow", 0xC108},
                                         {"red", 0x10},
                                         {"blue", 0x20},
                                         {"black", 0x10000}}};
constexpr std::array<Mask, 4> kPitService = {
    {{"tires", 0x0F}, {"fuel", 0x10}, {"tearoff", 0x20}, {"fast_repair", 0x40}}};

// A missing value becomes a JSON null, so its key stays in the reading.
Json whole_or_null(std::optional<double> v) { return v ? Json(sim_trunc(*v)) : Json(); }

// Bit fields arrive as signed numbers, so one with its top bit set is negative. Going through 64
// bits keeps the low 32 unchanged: -2147483648 becomes 0x80000000. A missing variable gives 0,
// with no bit set.
uint32_t low_word(std::optional<double> v) { return static_cast<uint32_t>(uint64_t(sim_trunc(v.value_or(0.0)))); }

// The declared type must be bool: a number under the same name reads as false, as a missing
// variable does.
bool bool_var(const IracingTelemetry& t, std::string_view name) {
    auto it = t.vars.find(name);
    if (it == t.vars.end() || it->second.type != 1) return false;
    auto v = iracing_var_value(t.memory, t.buffer, it->second.offset, 1);
    return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

std::optional<SimPairs> iracing_read(std::span<const unsigned char> memory) {
    auto vars = iracing_var_index(memory);
    if (!vars) return std::nullopt;
    auto buffer = iracing_buffer(memory);
    if (!buffer) return std::nullopt;
    IracingTelemetry t{std::move(*vars), memory, *buffer};
    auto var = [&](std::string_view name) { return iracing_var(t, name); };

    SimPairs out;
    // Ten keys up to the best lap, seven flags, three pit states and four services make 24.
    out.reserve(24);
    out.emplace_back("ir.running", true);
    out.emplace_back("ir.lap", whole_or_null(var("Lap")));
    out.emplace_back("ir.position", whole_or_null(var("PlayerCarPosition")));
    out.emplace_back("ir.class_position", whole_or_null(var("PlayerCarClassPosition")));
    auto fuel = var("FuelLevel");
    out.emplace_back("ir.fuel", fuel ? sim_tenths(*fuel) : Json());
    auto pct = var("FuelLevelPct");
    // The variable is a fraction and the key a whole percentage: 0.537 becomes 54.
    out.emplace_back("ir.fuel_pct", pct ? state_number(std::round(*pct * 100.0)) : Json());
    auto laps = var("SessionLapsRemainEx");
    // Counts from 0 up to, but not including, 32767 are shown; others become null.
    out.emplace_back("ir.laps_left", laps && *laps >= 0 && *laps < 32767 ? Json(sim_trunc(*laps)) : Json());
    out.emplace_back("ir.time_left", iracing_time_left_text(var("SessionTimeRemain")));
    auto last = var("LapLastLapTime");
    out.emplace_back("ir.last_lap", lap_time_text(last.has_value(), last.value_or(0), "--"));
    auto best = var("LapBestLapTime");
    out.emplace_back("ir.best_lap", lap_time_text(best.has_value(), best.value_or(0), "--"));
    const uint32_t flags = low_word(var("SessionFlags"));
    for (const Mask& f : kFlags) out.emplace_back(fmt::format("ir.flag.{}", f.name), (flags & f.mask) != 0);
    out.emplace_back("ir.pit_limiter", (low_word(var("EngineWarnings")) & 0x10) != 0);
    out.emplace_back("ir.on_pit_road", bool_var(t, "OnPitRoad"));
    out.emplace_back("ir.in_pit_stall", bool_var(t, "PlayerCarInPitStall"));
    const uint32_t service = low_word(var("PitSvFlags"));
    for (const Mask& s : kPitService) out.emplace_back(fmt::format("ir.pit.{}", s.name), (service & s.mask) != 0);
    return out;
}

}  // namespace morvik
