/*
 * Checks the PC statistics from reading to publishing: a fake source feeds the sampler, and
 * published samples are read back out of the state tree. The sampler remembers the previous
 * counters, so processor load and network rates need two passes, and the tests pass in hand-picked
 * times to make the divisions exact. A test keeps the source it gave to the sampler and changes
 * the readings between passes by assigning to it. The parsers of the proc texts run on fixed
 * strings, while the last test reads the real machine and can assert only ranges.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/fsutil.hpp"
#include "pc/stats.hpp"
#include "state/state.hpp"

using namespace morvik;
using namespace std::chrono_literals;

namespace {

// Hands back a copy, so the result stays usable after the callback has left the tree. A missing
// key becomes a null Json, which is how a test sees that nothing was published.
Json stats_key(SharedState& s, std::string_view k) {
    return s.with([&](StateTree& t) {
        const Json* v = state_get(t, k);
        return v ? *v : Json();
    });
}

// Starts with no items, so a read fails until the test sets some; an empty vector would instead
// mean a read that worked and found nothing.
struct FakeCounter : GpuCounter {
    std::optional<std::vector<GpuCounterItem>> items;
    std::optional<std::vector<GpuCounterItem>> read() override { return items; }
};

struct FakeManagement : GpuManagement {
    std::optional<uint32_t> temp, load;
    std::optional<uint32_t> temperature() override { return temp; }
    std::optional<uint32_t> utilisation() override { return load; }
};

// Sources the test sets by hand; what it does not set is missing.
struct FakeSource : StatsSource {
    std::optional<CpuTimes> cpu;
    std::optional<MemoryStatus> mem;
    std::optional<std::vector<NetInterface>> net;
    std::optional<uint64_t> disk;
    // Views of the objects handed out by the two open calls. They are null before the open and
    // usable only while the receiver of the unique_ptr keeps its object alive.
    FakeCounter* counter = nullptr;
    FakeManagement* management = nullptr;
    int management_opens = 0;

    std::optional<CpuTimes> cpu_times() override { return cpu; }
    std::optional<MemoryStatus> memory() override { return mem; }
    std::optional<std::vector<NetInterface>> interfaces() override { return net; }
    std::optional<uint64_t> disk_free() override { return disk; }
    // The raw pointer is taken before ownership leaves, so the test can still set readings on an
    // object it no longer owns.
    std::unique_ptr<GpuCounter> gpu_counter_open() override {
        auto c = std::make_unique<FakeCounter>();
        counter = c.get();
        return c;
    }
    std::unique_ptr<GpuManagement> gpu_management_open() override {
        ++management_opens;
        auto m = std::make_unique<FakeManagement>();
        management = m.get();
        return m;
    }
};

// Puts the id and counters first so that the two flags can have defaults; NetInterface itself has
// the flags before the counters.
NetInterface nic(uint64_t id, uint64_t rx, uint64_t tx, bool hardware = true, bool up = true) {
    return NetInterface{id, hardware, up, rx, tx};
}

}  // namespace

TEST(StatsSample, FirstPassHasNoCpuOrRatesTheSecondHas) {
    auto src = std::make_shared<FakeSource>();
    src->cpu = CpuTimes{1000, 4000};
    // 16 GiB in total with 12 GiB available leaves 4 GiB used, hence 25 % and 4.0 below.
    src->mem = MemoryStatus{16ull << 30, 12ull << 30};
    src->net = std::vector{nic(1, 1'000'000, 500'000)};
    src->disk = 100ull << 30;
    StatsSampler s = stats_sampler_new(src);
    auto t0 = std::chrono::steady_clock::time_point(100s);
    // Load and rates are differences, so with no earlier reading they must be absent, not zero.
    // Memory and disk are plain levels and are there at once.
    StatsSample a = stats_sample(s, t0);
    EXPECT_FALSE(a.cpu);
    EXPECT_FALSE(a.download);
    EXPECT_FALSE(a.upload);
    ASSERT_TRUE(a.memory && a.memory_gb && a.disk_free);
    EXPECT_DOUBLE_EQ(*a.memory, 25.0);
    EXPECT_DOUBLE_EQ(*a.memory_gb, 4.0);
    EXPECT_DOUBLE_EQ(*a.disk_free, 100.0);

    src->cpu = CpuTimes{1300, 5000};  // 300 idle of 1000: 70 %
    // Interface 1 received 250,000 octets more in two seconds, which is 1,000,000 bits per second.
    // Interface 2 has no earlier reading; counting it from zero would add its 9,999 octets as
    // false traffic.
    src->net = std::vector{nic(1, 1'250'000, 500'000), nic(2, 9'999, 9'999)};
    StatsSample b = stats_sample(s, t0 + 2s);
    ASSERT_TRUE(b.cpu && b.download && b.upload);
    EXPECT_DOUBLE_EQ(*b.cpu, 70.0);
    EXPECT_DOUBLE_EQ(*b.download, 250'000.0 * 8 / 2);  // the new interface adds nothing
    EXPECT_DOUBLE_EQ(*b.upload, 0.0);
}

TEST(StatsSample, CountersThatGoBackAddNothingAndOnlyHardwareThatIsUpCounts) {
    auto src = std::make_shared<FakeSource>();
    // Interface 2 is not hardware and interface 3 is down. Both jump by a million octets later, so
    // counting either by mistake would show clearly in the download rate.
    src->net = std::vector{nic(1, 5000, 5000), nic(2, 0, 0, false), nic(3, 0, 0, true, false)};
    StatsSampler s = stats_sampler_new(src);
    auto t0 = std::chrono::steady_clock::time_point(10s);
    stats_sample(s, t0);
    // Interface 1 falls from 5000 to 100 received octets, as after a reset, while its sent octets
    // grow by 1000. Each direction is judged by itself: the fall gives 0, the growth still gives
    // 8000 bits per second.
    src->net = std::vector{nic(1, 100, 6000), nic(2, 1'000'000, 0, false), nic(3, 1'000'000, 0, true, false)};
    StatsSample b = stats_sample(s, t0 + 1s);
    EXPECT_EQ(b.download, 0.0);    // reset interface, and ignored ones
    EXPECT_EQ(b.upload, 8000.0);  // 1000 octets in one second
    // Within 0.2 s of the last read: no rates, but the counters move on.
    StatsSample c = stats_sample(s, t0 + 1100ms);
    EXPECT_FALSE(c.download);
    // A failed read keeps the previous data.
    src->net.reset();
    StatsSample d = stats_sample(s, t0 + 3s);
    EXPECT_FALSE(d.download);
    src->net = std::vector{nic(1, 1100, 6000)};
    // The baseline is the pass at 1.1 s, because the failed read at 3 s replaced neither counters
    // nor time. That makes 1100 - 100 = 1000 octets over 2.0 s, or 4000 bits per second.
    StatsSample e = stats_sample(s, t0 + 3100ms);
    ASSERT_TRUE(e.download);
    EXPECT_DOUBLE_EQ(*e.download, 1000.0 * 8 / 2.0);
}

TEST(StatsSample, ManagementLibraryFirstCountersOtherwise) {
    auto src = std::make_shared<FakeSource>();
    StatsSampler s = stats_sampler_new(src);
    // The counter pointer is already set here, so building the sampler is what opens both GPU
    // readers. Engine 0 is used by two processes, 30 + 50 = 80, and engine 3 by one with 10.
    src->counter->items = std::vector<GpuCounterItem>{{"pid_1_luid_0x1_phys_0_eng_0", 30.0},
                                                      {"pid_2_luid_0x1_phys_0_eng_0", 50.0},
                                                      {"pid_1_luid_0x1_phys_0_eng_3", 10.0}};
    src->management->temp = 41;
    src->management->load = 12;
    // Both passes use the same default time point, since the GPU figures need no elapsed time.
    StatsSample a = stats_sample(s, {});
    EXPECT_EQ(a.gpu, 12.0);
    EXPECT_EQ(a.gpu_temp, 41.0);
    // The library fails this pass: the counters give the load, no temperature.
    src->management->load.reset();
    // The fake still has its 41 degrees, yet the sample has no temperature: once the load falls
    // back to the counters, the library's temperature is left out too.
    StatsSample b = stats_sample(s, {});
    EXPECT_EQ(b.gpu, 80.0);
    EXPECT_FALSE(b.gpu_temp);
}

TEST(StatsSample, EngineLoadSumsPerEngineAndClamps) {
    // Items are grouped by the part of the name from luid_ on, so the different prefixes a and b
    // fall together. The result is the busiest engine, 80, and not the total of 90.
    EXPECT_EQ(gpu_engine_load({{"a luid_1 e0", 30}, {"b luid_1 e0", 50}, {"a luid_1 e3", 10}}), 80.0);
    EXPECT_EQ(gpu_engine_load({{"a luid_1", 70}, {"b luid_1", 60}}), 100.0);
    // A name without an engine part is skipped, and with nothing left the answer is no value,
    // since 0 would claim an idle GPU.
    EXPECT_EQ(gpu_engine_load({{"no engine", 70}}), std::nullopt);
    EXPECT_EQ(gpu_engine_load({}), std::nullopt);
}

TEST(StatsPublish, RateTexts) {
    EXPECT_EQ(stats_rate_text(999'499), "999 Kb/s");
    // The unit is picked before rounding: 999,600 is still below a million, so it reads 1000 Kb/s
    // and not 1.0 Mb/s.
    EXPECT_EQ(stats_rate_text(999'600), "1000 Kb/s");
    EXPECT_EQ(stats_rate_text(1'000'000), "1.0 Mb/s");
    EXPECT_EQ(stats_rate_text(12'345'678), "12.3 Mb/s");
    EXPECT_EQ(stats_rate_text(1'000'000'000), "1.00 Gb/s");
    EXPECT_EQ(stats_rate_text(-5), "0 Kb/s");
}

TEST(StatsPublish, KeysTheirKindsAndRounding) {
    auto s = state_handle_new();
    StatsSample x;
    x.cpu = 42.5;
    x.memory = 101.0;
    x.memory_gb = 7.25;
    x.gpu_temp = 41;
    x.download = 12'345'678;
    x.upload = 999'499;
    x.disk_free = 99.5;
    stats_publish(*s, x);
    // Halves round up: 42.5 gives 43, where rounding to even would give 42. The same goes for 7.25
    // to 7.3 and 99.5 to 100.
    EXPECT_TRUE(state_value_equal(stats_key(*s, "stats.cpu"), Json(uint64_t(43))));
    // A percentage above the range is clamped, so 101 is published as 100.
    EXPECT_TRUE(state_value_equal(stats_key(*s, "stats.memory"), Json(uint64_t(100))));
    EXPECT_TRUE(state_value_equal(stats_key(*s, "stats.memory_gb"), Json(7.3)));
    EXPECT_TRUE(state_value_equal(stats_key(*s, "stats.gpu_temp"), Json(uint64_t(41))));
    // 41 degrees are 41 * 9 / 5 + 32 = 105.8, rounded to 106.
    EXPECT_TRUE(state_value_equal(stats_key(*s, "stats.gpu_temp_f"), Json(uint64_t(106))));
    EXPECT_EQ(stats_key(*s, "stats.download"), "12.3 Mb/s");
    EXPECT_TRUE(state_value_equal(stats_key(*s, "stats.download_mbps"), Json(12.3)));
    EXPECT_EQ(stats_key(*s, "stats.upload"), "999 Kb/s");
    // The number is in Mb/s whatever unit the text uses: 999,499 reads 999 Kb/s as text and rounds
    // to 1.0 here.
    EXPECT_TRUE(state_value_equal(stats_key(*s, "stats.upload_mbps"), Json(1.0)));
    EXPECT_TRUE(state_value_equal(stats_key(*s, "stats.disk_free"), Json(uint64_t(100))));
    EXPECT_TRUE(stats_key(*s, "stats.gpu").is_null());  // absent values publish nothing
    StatsSample f;
    f.gpu_temp = 40;
    // Only the temperature is set in this sample, so it also shows that a value missing from a
    // later sample leaves the earlier key alone.
    stats_publish(*s, f);
    EXPECT_TRUE(state_value_equal(stats_key(*s, "stats.gpu_temp_f"), Json(uint64_t(104))));
    EXPECT_TRUE(state_value_equal(stats_key(*s, "stats.cpu"), Json(uint64_t(43))));  // kept
}

TEST(ProcTexts, ReadersOfStatMeminfoAndNetDev) {
    auto cpu = proc_stat_cpu("cpu  100 5 50 800 20 3 2 1 0 0\ncpu0 1 2 3 4\n");
    ASSERT_TRUE(cpu);
    // Idle is the idle and I/O wait columns together, 800 + 20. The total adds the first eight
    // columns to 981; the cpu0 row is not added on top.
    EXPECT_EQ(cpu->idle, 820u);
    EXPECT_EQ(cpu->total, 981u);
    EXPECT_FALSE(proc_stat_cpu("intr 1 2 3"));
    auto mem = proc_meminfo("MemTotal:       16000 kB\nMemFree:  10 kB\nMemAvailable:    4000 kB\n");
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->total, 16000u * 1024);
    EXPECT_EQ(mem->available, 4000u * 1024);
    // A total without MemAvailable is refused, because the used part could not be worked out.
    EXPECT_FALSE(proc_meminfo("MemTotal: 5 kB\n"));
    auto rows = proc_net_dev(
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n"
        "    lo: 1234 10 0 0 0 0 0 0 1234 10 0 0 0 0 0 0\n"
        "  eth0: 987654321 100 0 0 0 0 0 0 12345 90 0 0 0 0 0 0\n");
    // The two heading rows are dropped and the loopback row is kept. Of the numbers after the
    // colon, the first is octets received and the ninth octets sent.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::get<0>(rows[1]), "eth0");
    EXPECT_EQ(std::get<1>(rows[1]), 987654321u);
    EXPECT_EQ(std::get<2>(rows[1]), 12345u);
}

// The real /proc and disk of this machine: shapes and ranges, not values.
TEST(LinuxStats, RealSourcesGiveSaneShapes) {
    auto src = linux_stats_source();
    auto cpu = src->cpu_times();
    ASSERT_TRUE(cpu);
    EXPECT_GT(cpu->total, 0u);
    EXPECT_LE(cpu->idle, cpu->total);
    auto mem = src->memory();
    ASSERT_TRUE(mem);
    EXPECT_GT(mem->total, 0u);
    EXPECT_LE(mem->available, mem->total);
    EXPECT_TRUE(src->interfaces());
    EXPECT_TRUE(src->disk_free());
    // No management library under that name: none, and nothing breaks.
    EXPECT_FALSE(linux_stats_source("/proc", "/sys", "/", "libnot-a-gpu-library.so.1")->gpu_management_open());

    StatsSampler s = stats_sampler_new(src);
    auto t0 = std::chrono::steady_clock::now();
    stats_sample(s, t0);
    // Burn a little processor time so the second pass has ticks to compare.
    volatile uint64_t spin = 0;
    // The volatile counter keeps the compiler from dropping the additions.
    for (auto until = std::chrono::steady_clock::now() + 60ms; std::chrono::steady_clock::now() < until;) spin = spin + 1;
    // The time passed in is a full second after the first pass although only about 60 ms went by,
    // which clears the 0.2 s minimum for rates without a real wait.
    StatsSample b = stats_sample(s, t0 + 1s);
    ASSERT_TRUE(b.memory && b.memory_gb && b.disk_free);
    EXPECT_GE(*b.memory, 0.0);
    EXPECT_LE(*b.memory, 100.0);
    EXPECT_GT(*b.memory_gb, 0.0);
    EXPECT_GE(*b.disk_free, 0.0);
    // Load may be absent when the processor counters did not advance between the passes, so its
    // range is checked only if it is there.
    if (b.cpu) {
        EXPECT_GE(*b.cpu, 0.0);
        EXPECT_LE(*b.cpu, 100.0);
    }
    ASSERT_TRUE(b.download && b.upload);  // the interface table was read twice
    EXPECT_GE(*b.download, 0.0);
}
