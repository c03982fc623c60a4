#pragma once
// The "midi." keys a listened input sets: note on and off, and controllers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "state/state.hpp"

namespace morvik {

// The key and value one received message sets, or none for a message that
// sets no key (pressure, program change, pitch bend, system messages, data
// without a status byte, short messages).
std::optional<std::pair<std::string, Json>> midi_input_key(std::span<const uint8_t> message);

// Publishes what `midi_input_key` gives, under one hold of the state lock.
void midi_input_publish(SharedState& state, std::span<const uint8_t> message);

}  // namespace morvik
