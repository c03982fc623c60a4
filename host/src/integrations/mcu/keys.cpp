/*
 * Copies the surface mirror into the published state, with display text trimmed, fader and meter
 * levels rounded, and lights passed on as booleans. A round of mcu_tick first ends stale touches
 * and queues their releases, then copies the mirror, then publishes the copy under the state lock.
 * The touch lock and the surface lock are each let go before the state lock is taken.
 */
#include "integrations/mcu/keys.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/race_point.hpp"
#include "integrations/mcu/client.hpp"

namespace morvik {

namespace {

constexpr auto kTouchRelease = std::chrono::milliseconds(300);

struct Led {
    const char* key;
    uint8_t note;
};
constexpr Led kLeds[] = {
    {"mcu.led.play", 0x5E},  {"mcu.led.record", 0x5F}, {"mcu.led.stop", 0x5D},         {"mcu.led.cycle", 0x56},
    {"mcu.led.click", 0x59}, {"mcu.led.rewind", 0x5B}, {"mcu.led.fast_forward", 0x5C}, {"mcu.led.flip", 0x32},
};

// Null stands for a fader with no known position, so it can't be mistaken for one at the bottom.
// Three decimals hide the 14-bit step: 8192 / 16383 = 0.50003 comes out as 0.5.
Json fader_value(const std::optional<double>& f) {
    if (!f) return nullptr;
    return std::round(*f * 1000.0) / 1000.0;
}

Json cell_value(std::string text) {
    if (text.empty()) return nullptr;
    return text;
}

}  // namespace

// `strip` counts from 0 and must stay below 8: the lower line of strip 2 is cells 70 to 76, and
// that of strip 7 ends at 111, the last cell.
std::string mcu_lcd_cell(const McuSurface& s, size_t strip, bool lower) {
    const size_t from = 7 * strip + (lower ? 56 : 0);
    std::string out;
    for (size_t i = from; i < from + 7; ++i) {
        const uint8_t b = s.display[i];
        out += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : ' ';
    }
    const size_t a = out.find_first_not_of(' ');
    if (a == std::string::npos) return {};
    return out.substr(a, out.find_last_not_of(' ') - a + 1);
}

// A level of 1.0 set 0.8 s ago has t = 0.7 and gives 0.5. The rate of the fall doesn't depend on
// the level, so 0.5 reaches 0 after 0.8 s in all.
double mcu_meter_level(const McuMeter& m, std::chrono::steady_clock::time_point now) {
    if (!m.set_at) return 0.0;
    const double t = std::chrono::duration<double>(now - *m.set_at).count() - 0.1;
    if (t <= 0) return m.level;
    return std::max(m.level - t / 1.4, 0.0);
}

void mcu_publish(SharedState& state, const McuSurface& s, std::chrono::steady_clock::time_point now) {
    auto t = state.lock();
    mcu_publish_locked(*t, s, now);
}

void mcu_publish_locked(StateTree& t, const McuSurface& s, std::chrono::steady_clock::time_point now) {
    state_publish(t, "mcu.online", s.online);
    for (size_t i = 0; i < kMcuStrips; ++i) {
        const std::string base = fmt::format("mcu.ch.{}.", i + 1);
        state_publish(t, base + "name", cell_value(mcu_lcd_cell(s, i, false)));
        state_publish(t, base + "value", cell_value(mcu_lcd_cell(s, i, true)));
        state_publish(t, base + "fader", fader_value(s.faders[i]));
        // Each kind of strip light is a row of eight notes, so index 2 finds its mute light at
        // 0x12.
        state_publish(t, base + "rec", s.lights[0x00 + i]);
        state_publish(t, base + "solo", s.lights[0x08 + i]);
        state_publish(t, base + "mute", s.lights[0x10 + i]);
        state_publish(t, base + "select", s.lights[0x18 + i]);
        state_publish(t, base + "meter", std::round(mcu_meter_level(s.meters[i], now) * 100.0) / 100.0);
    }
    state_publish(t, "mcu.master.fader", fader_value(s.faders[8]));
    for (const Led& led : kLeds) state_publish(t, led.key, s.lights[led.note]);
}

void mcu_tick(McuHandle& h, std::optional<uint64_t> run) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<size_t> released;
    h.touch.with([&](auto& touch) {
        for (size_t i = 0; i < kMcuFaders; ++i) {
            if (touch[i] && now - *touch[i] >= kTouchRelease) {
                touch[i].reset();
                released.push_back(i);
            }
        }
    });
    // Queued after the touch lock is let go. Velocity 0 ends the touch that the fader verb began
    // with 0x7F on the same note: 0x68 for strip 1, 0x70 for the master.
    for (size_t i : released) mcu_send(h, {0x90, static_cast<uint8_t>(0x68 + i), 0x00});
    McuSurface copy = h.surface.copy();
    race_point("mcu.tick.copied");
    // The token is read under the state lock, and a forget moves it before
    // it publishes: either this round's keys go first, or none go.
    auto t = h.state->lock();
    if (run && h.run_token.load() != *run) return;
    mcu_publish_locked(*t, copy, now);
}

}  // namespace morvik
