#pragma once
// Performance statistics: the "stats" thread samples the PC's load every
// 2 seconds while the deck mentions "stats." and publishes the "stats." keys.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_stats.hpp"

namespace morvik {

class SharedState;
struct IntegrationHub;

struct StatsSample {
    std::optional<double> cpu;        // percent since the previous pass
    std::optional<double> memory;     // percent in use
    std::optional<double> memory_gb;  // GiB in use
    std::optional<double> gpu;        // percent
    std::optional<double> gpu_temp;   // degrees Celsius
    std::optional<double> download;   // bits per second since the previous pass
    std::optional<double> upload;
    std::optional<double> disk_free;  // GiB
};

// What the thread keeps between passes.
struct StatsSampler {
    std::shared_ptr<StatsSource> source;
    std::optional<CpuTimes> previous_cpu;
    std::unique_ptr<GpuCounter> gpu_counter;
    std::unique_ptr<GpuManagement> gpu_management;
    std::optional<std::chrono::steady_clock::time_point> last_network;
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> previous_octets;  // received, sent
};

// A fresh sampler: the counter and the management library opened once.
StatsSampler stats_sampler_new(std::shared_ptr<StatsSource> source);

// One pass; `now` is the monotonic clock's reading for the network rates.
StatsSample stats_sample(StatsSampler& sampler, std::chrono::steady_clock::time_point now);

// The graphics load from per-engine counter items: items summed by the text
// from their first "luid_" on, each sum clamped to 0..100, the largest kept;
// none without any "luid_" item.
std::optional<double> gpu_engine_load(const std::vector<GpuCounterItem>& items);

// "999 Kb/s", "12.3 Mb/s", "1.00 Gb/s".
std::string stats_rate_text(double bits_per_second);

// Stores the sample's keys under one hold of the lock.
void stats_publish(SharedState& state, const StatsSample& sample);

// Starts the "stats" thread over the PC's own sources.
void stats_start(std::shared_ptr<IntegrationHub> hub);

}  // namespace morvik
