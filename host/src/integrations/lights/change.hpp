#pragma once
// What a light verb asks of a light, worked out before the kind's own
// command turns it into a request.
#include <cstdint>
#include <string>

namespace morvik {

struct LightColor {
    bool white = false;
    uint32_t kelvin = 0;  // a white
    uint8_t r = 0, g = 0, b = 0;
    double hue = 0;         // degrees, 0 up to 360
    double saturation = 0;  // 0 to 1
};

struct LightChange {
    enum class What { power, level, color, scene };
    What what = What::power;
    bool on = false;       // power
    double f = 1.0;        // level, 0..1
    int p = 100;           // level, 0..100
    LightColor color;      // color
    std::string scene;     // scene id
};

// Rounds halves away from zero; below zero gives 0.
inline long light_round(double v) {
    if (v <= 0) return 0;
    return static_cast<long>(v + 0.5);
}
inline long light_clamp(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace morvik
