// The simulator passes where they cost: an iRacing pass copies the whole
// telemetry memory (1,191,936 bytes), rebuilds the variable index and
// publishes 24 keys; an ACC pass copies two small pages; a pass that finds
// the prefix unmentioned is one cached deck lookup.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "integrations/acc/keys.hpp"
#include "integrations/iracing/keys.hpp"
#include "support/deck_rig.hpp"
#include "support/shm_segment.hpp"

using namespace morvik;

namespace {

// A telemetry memory of iRacing's full size with 300 variables (the 14 the
// keys read among them) and three buffers.
std::vector<unsigned char> iracing_memory() {
    const std::vector<std::string> wanted = {"Lap", "PlayerCarPosition", "PlayerCarClassPosition", "FuelLevel",
                                             "FuelLevelPct", "SessionLapsRemainEx", "SessionTimeRemain",
                                             "LapLastLapTime", "LapBestLapTime", "SessionFlags", "EngineWarnings",
                                             "OnPitRoad", "PlayerCarInPitStall", "PitSvFlags"};
    // The vector starts zeroed, so a field not written below reads as 0, and so do the variables'
    // values in all three buffers.
    std::vector<unsigned char> b(kIracingMemoryBytes);
    const int vars = 300;
    test::put_i32(b, 4, 1);
    test::put_i32(b, 24, vars);
    test::put_i32(b, 28, 112);
    test::put_i32(b, 32, 3);
    // The buffers follow the variable table directly: 112 + 144 * 300 = 43312, so they start at
    // 43312, 143312 and 243312 and are numbered 100, 101 and 102.
    const int32_t first = 112 + 144 * vars;
    for (int i = 0; i < 3; ++i) {
        test::put_i32(b, 48 + 16 * i, 100 + i);
        test::put_i32(b, 52 + 16 * i, first + 100000 * i);
    }
    for (int i = 0; i < vars; ++i) {
        const size_t at = 112 + 144 * size_t(i);
        // Entries 0 to 13 take the wanted names, the rest become "Var14" to "Var299", so no name
        // repeats.
        std::string name = i < int(wanted.size()) ? wanted[i] : "Var" + std::to_string(i);
        // Indexes 11 and 12 are OnPitRoad and PlayerCarInPitStall; reordering `wanted` means
        // changing these two numbers as well.
        test::put_i32(b, at, i == 11 || i == 12 ? 1 : 4);
        // Values lie 4 bytes apart, so the last one starts at 1196, well inside the 100,000 bytes
        // between buffers.
        test::put_i32(b, at + 4, 4 * i);
        // At most 32 bytes are copied, so a long name cannot run into the next entry; a shorter
        // one is ended by the zeros already there.
        std::memcpy(b.data() + at + 16, name.data(), std::min<size_t>(32, name.size()));
    }
    return b;
}

void BM_IracingPass(benchmark::State& st) {
    test::ShmSegment seg(test::unique_shm_name("bench_irsdk"));
    // The memory is filled once, before timing; each pass then opens it by name and reads the same
    // bytes.
    if (!seg.write(iracing_memory())) {
        st.SkipWithError("no shared memory");
        return;
    }
    HubHandle hub = hub_with_deck(deck_of("ir.lap"));
    for (auto _ : st) {
        auto copy = iracing_open(seg.name());
        auto pairs = iracing_read(*copy);
        sim_publish(*hub->state, *pairs);
        benchmark::DoNotOptimize(pairs);
    }
}
BENCHMARK(BM_IracingPass)->Unit(benchmark::kMicrosecond);

void BM_AccPass(benchmark::State& st) {
    AccPages pages{test::unique_shm_name("bench_acc_p"), test::unique_shm_name("bench_acc_g")};
    test::ShmSegment physics(pages.physics), graphics(pages.graphics);
    // Both pages are all zeros and stay so, which makes the pass measure copying, reading and
    // publishing rather than changing values.
    if (!physics.write(std::vector<unsigned char>(2048)) || !graphics.write(std::vector<unsigned char>(4096))) {
        st.SkipWithError("no shared memory");
        return;
    }
    HubHandle hub = hub_with_deck(deck_of("acc.lap"));
    for (auto _ : st) {
        auto copy = acc_open(pages);
        auto pairs = acc_read(copy->physics, copy->graphics);
        sim_publish(*hub->state, *pairs);
        benchmark::DoNotOptimize(pairs);
    }
}
BENCHMARK(BM_AccPass)->Unit(benchmark::kMicrosecond);

void BM_UnmentionedPass(benchmark::State& st) {
    // The deck's text does not contain "ir.", so this times the answer for a prefix that is
    // absent.
    HubHandle hub = hub_with_deck(deck_of("nothing of the games"));
    for (auto _ : st) benchmark::DoNotOptimize(deck_mentions(*hub, "ir."));
}
BENCHMARK(BM_UnmentionedPass);

}  // namespace

BENCHMARK_MAIN();
