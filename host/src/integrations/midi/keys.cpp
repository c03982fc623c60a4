/*
 * Turns one raw MIDI message into a state key with its value and publishes it. The decoding
 * touches no shared state, and the lock is taken only once a message has given a key, so ignored
 * messages never wait for it.
 */
#include "integrations/midi/keys.hpp"

#include <fmt/format.h>

namespace morvik {

std::optional<std::pair<std::string, Json>> midi_input_key(std::span<const uint8_t> m) {
    if (m.empty()) return std::nullopt;
    const uint8_t status = m[0];
    const unsigned channel = (status & 0x0F) + 1;
    switch (status & 0xF0) {
    case 0x90:
        if (m.size() < 3) return std::nullopt;
        // Velocity 0 counts as a release: bytes 0x90 0x3C 0x00 give "midi.ch.1.note.60" = false.
        return std::pair{fmt::format("midi.ch.{}.note.{}", channel, m[1] & 0x7F), Json(m[2] != 0)};
    case 0x80:
        if (m.size() < 2) return std::nullopt;
        return std::pair{fmt::format("midi.ch.{}.note.{}", channel, m[1] & 0x7F), Json(false)};
    case 0xB0:
        if (m.size() < 3) return std::nullopt;
        // An unsigned integer, as a parsed 127 is: never 1.0 or a float.
        return std::pair{fmt::format("midi.ch.{}.cc.{}", channel, m[1] & 0x7F), Json(uint64_t(m[2] & 0x7F))};
    default:
        return std::nullopt;
    }
}

void midi_input_publish(SharedState& state, std::span<const uint8_t> message) {
    auto kv = midi_input_key(message);
    if (!kv) return;
    auto t = state.lock();
    state_publish(*t, kv->first, std::move(kv->second));
}

}  // namespace morvik
