#pragma once
// Assetto Corsa Competizione's shared-memory pages read into "acc." keys.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "integrations/common/sim.hpp"

namespace morvik {

inline constexpr std::string_view kAccPhysicsName = "Local\\acpmf_physics";
inline constexpr std::string_view kAccGraphicsName = "Local\\acpmf_graphics";
// The bytes a reading needs of each page.
inline constexpr uint64_t kAccPhysicsBytes = 796;
inline constexpr uint64_t kAccGraphicsBytes = 1580;

// The names of the two pages (tests give their own).
struct AccPages {
    std::string physics{kAccPhysicsName};
    std::string graphics{kAccGraphicsName};
};

struct AccCopy {
    SimBytes physics;
    SimBytes graphics;
};

// Both pages, physics first; none when either is missing. Blocking.
std::optional<AccCopy> acc_open(const AccPages& pages = {});

// The 33 keys of one reading, or none when a page is too short.
std::optional<SimPairs> acc_read(std::span<const unsigned char> physics, std::span<const unsigned char> graphics);

// "1:23.456" from 1 to 3,599,999 ms, else "--".
std::string acc_lap_text(int32_t ms);
// "12:05" or "1:02:03" from milliseconds left; "--" when not positive or not finite.
std::string acc_time_left_text(float ms);

}  // namespace morvik
