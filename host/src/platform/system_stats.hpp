#pragma once
// The PC's load as the statistics reader needs it: processor times, memory,
// network octet counters, free disk space and the graphics processor. On
// Linux: /proc, /sys, statvfs, and NVIDIA's management library loaded at run
// time when it is present. Every reading may be missing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

// Processor times since boot in the system's ticks: idle, and everything
// (idle included).
struct CpuTimes {
    uint64_t idle = 0;
    uint64_t total = 0;
};

struct MemoryStatus {
    uint64_t total = 0;      // bytes
    uint64_t available = 0;  // bytes
};

// One network interface's row.
struct NetInterface {
    uint64_t id = 0;        // stable for the interface while it exists
    bool hardware = false;  // a physical device, not a loopback or virtual one
    bool up = false;        // operationally up
    uint64_t received = 0;  // octets
    uint64_t sent = 0;      // octets
};

// One instance of a graphics engine's utilisation counter.
struct GpuCounterItem {
    std::string name;  // its engine key follows "luid_"
    double value = 0;
};

// A per-engine utilisation counter, opened once per sampler.
class GpuCounter {
public:
    virtual ~GpuCounter() = default;
    virtual std::optional<std::vector<GpuCounterItem>> read() = 0;
};

// The graphics management library's device 0, opened once per sampler.
class GpuManagement {
public:
    virtual ~GpuManagement() = default;
    virtual std::optional<uint32_t> temperature() = 0;  // degrees Celsius
    virtual std::optional<uint32_t> utilisation() = 0;  // percent
};

class StatsSource {
public:
    virtual ~StatsSource() = default;
    virtual std::optional<CpuTimes> cpu_times() = 0;
    virtual std::optional<MemoryStatus> memory() = 0;
    virtual std::optional<std::vector<NetInterface>> interfaces() = 0;
    // Bytes free to this user on the system's disk.
    virtual std::optional<uint64_t> disk_free() = 0;
    virtual std::unique_ptr<GpuCounter> gpu_counter_open() = 0;
    virtual std::unique_ptr<GpuManagement> gpu_management_open() = 0;
};

// The readers of the /proc texts, apart for tests.
std::optional<CpuTimes> proc_stat_cpu(std::string_view text);
std::optional<MemoryStatus> proc_meminfo(std::string_view text);
// (name, received octets, sent octets) per row of /proc/net/dev.
std::vector<std::tuple<std::string, uint64_t, uint64_t>> proc_net_dev(std::string_view text);

// Under `proc` and `sys` (the real "/proc" and "/sys" by default); free disk
// space of the root of `disk`; the management library `nvml_library` when it
// loads ("libnvidia-ml.so.1").
std::shared_ptr<StatsSource> linux_stats_source(std::string proc = "/proc", std::string sys = "/sys",
                                                std::string disk = "/",
                                                std::string nvml_library = "libnvidia-ml.so.1");

}  // namespace morvik
