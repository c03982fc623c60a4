#pragma once
// The Mackie Control main unit as the host plays it toward a DAW: the mirror
// of what the DAW shows on the surface, how its messages change the mirror,
// the SysEx the host answers with, and the messages of faders and buttons.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvik {

inline constexpr size_t kMcuFaders = 9;  // strips 1 to 8, then the master
inline constexpr size_t kMcuStrips = 8;
inline constexpr size_t kMcuDisplay = 112;  // two lines of 56 cells

struct McuMeter {
    double level = 0.0;
    std::optional<std::chrono::steady_clock::time_point> set_at;
};

struct McuSurface {
    std::array<std::optional<double>, kMcuFaders> faders{};
    std::array<McuMeter, kMcuStrips> meters{};
    std::array<bool, 128> lights{};
    std::array<uint8_t, kMcuDisplay> display = blank_display();
    bool online = false;

    static std::array<uint8_t, kMcuDisplay> blank_display() {
        std::array<uint8_t, kMcuDisplay> d;
        d.fill(0x20);
        return d;
    }
};

using McuBytes = std::vector<uint8_t>;

// Applies one message from the DAW; the answers to send back, in order.
std::vector<McuBytes> mcu_midi_in(McuSurface& s, std::span<const uint8_t> message,
                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// F0 00 00 66 14 01, the serial "XYZMKK1", 4 challenge bytes, F7 (18 bytes).
McuBytes mcu_host_query();

// ---- buttons and faders ----
// The strip of "ch": 1 to 8, 9 for anything above, 0 when missing or unreadable.
unsigned mcu_strip_param(const Json& settings);
std::optional<uint8_t> mcu_button_note(std::string_view name, unsigned strip);
// The pitch bend of a fader at a position clamped to 0..1.
std::array<uint8_t, 3> mcu_fader_message(size_t index, double position);

}  // namespace morvik
