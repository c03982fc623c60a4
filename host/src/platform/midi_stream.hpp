#pragma once
// Whole MIDI messages out of what an input port delivers, read the way
// MIDI 1.0 reads a byte stream: a SysEx runs from F0 to F7, and any status
// byte other than a real-time one (F8 to FF) ends it. A SysEx cut short (its
// F7 never came) is dropped at the next status byte, so one broken message
// costs that message and nothing after it; real-time bytes are messages of
// their own wherever they stand, even inside a SysEx.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/midi_ports.hpp"

namespace morvik {

class MidiStreamReader {
public:
    // SysEx longer than `sysex_max` bytes (F0 and F7 included) is dropped
    // whole: a peer cannot make the reader keep more. The buffer is taken
    // once here, so reading never allocates (it runs on the library's
    // real-time thread).
    explicit MidiStreamReader(MidiInputFilter filter, std::size_t sysex_max = 4096);

    // Reads one event's bytes (a message, part of a SysEx, or several
    // messages) and calls `deliver` with each whole message that `filter`
    // lets through, in order.
    void feed(std::span<const uint8_t> bytes, const MidiReceive& deliver);

    // SysEx messages dropped because they were cut short or too long.
    std::size_t dropped_sysex() const { return dropped_; }

private:
    void sysex_end(const MidiReceive& deliver);
    void sysex_drop();

    MidiInputFilter filter_;
    std::size_t sysex_max_;
    std::vector<uint8_t> sysex_;
    bool in_sysex_ = false;
    bool too_long_ = false;
    std::size_t dropped_ = 0;
};

}  // namespace morvik
