#pragma once
// iRacing's telemetry memory: its variable index, the buffer a reading uses,
// and the 24 "ir." keys of a reading.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "integrations/common/sim.hpp"

namespace morvik {

inline constexpr std::string_view kIracingMemoryName = "Local\\IRSDKMemMapFileName";
// The most of the memory a pass copies.
inline constexpr uint64_t kIracingMemoryBytes = 1'191'936;
inline constexpr uint64_t kIracingVarHeaderBytes = 144;
inline constexpr int32_t kIracingVarsMax = 10000;

struct IracingVar {
    int32_t type = 0;     // 0 char, 1 bool, 2 int, 3 bit field, 4 float, 5 double
    uint64_t offset = 0;  // inside a buffer
};

struct IracingTelemetry {
    std::map<std::string, IracingVar, std::less<>> vars;
    std::span<const unsigned char> memory;
    uint64_t buffer = 0;  // the chosen buffer's offset
};

// The memory, at least 48 bytes; none otherwise. Blocking.
std::optional<SimBytes> iracing_open(std::string_view name = kIracingMemoryName);

// The variable index, or none when the memory is not a usable telemetry memory.
std::optional<std::map<std::string, IracingVar, std::less<>>> iracing_var_index(std::span<const unsigned char> memory);
// The buffer a reading uses: the second-newest by tick, or the only one.
std::optional<uint64_t> iracing_buffer(std::span<const unsigned char> memory);
// A value as JSON, or none when it lies outside the memory or its type is unknown.
std::optional<Json> iracing_var_value(std::span<const unsigned char> memory, uint64_t buffer, uint64_t offset,
                                      int32_t type);
// A variable as a number: none when unknown, outside, a bool or not finite.
std::optional<double> iracing_var(const IracingTelemetry& t, std::string_view name);

// The 24 keys of one reading, or none.
std::optional<SimPairs> iracing_read(std::span<const unsigned char> memory);

// "1:23.456" from seconds when present, positive and finite, else `fallback`.
std::string lap_time_text(bool exists, double seconds, std::string_view fallback);
// "0:59" or "167:59:59" below a week of seconds, else "--".
std::string iracing_time_left_text(std::optional<double> seconds);

}  // namespace morvik
