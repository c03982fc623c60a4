#pragma once
// The "mcu." keys: the DAW's display cells, faders, meters and lights as the
// mirror holds them, published by the "mcu-tick" watcher.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "integrations/mcu/protocol.hpp"
#include "state/state.hpp"

namespace morvik {

struct McuHandle;

// The strip's 7 cells of the upper (false) or lower (true) line, printable
// ASCII kept, other bytes as spaces, trimmed.
std::string mcu_lcd_cell(const McuSurface& s, size_t strip, bool lower);

// A meter's level at `now`: held 100 ms after it was set, then falling so a
// full-scale level reaches 0 in 1.4 s.
double mcu_meter_level(const McuMeter& m, std::chrono::steady_clock::time_point now);

// Writes every "mcu." key of the copy under one hold of the state lock.
void mcu_publish(SharedState& state, const McuSurface& s,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void mcu_publish_locked(StateTree& t, const McuSurface& s, std::chrono::steady_clock::time_point now);

// One round: ends touches 300 ms after the last move, then publishes. With
// `run` (the watcher's run token), nothing is published once the token has
// moved on: a forget during the round has already published the fresh
// surface, and the round's older copy must not come back over it.
void mcu_tick(McuHandle& h, std::optional<uint64_t> run = std::nullopt);

}  // namespace morvik
