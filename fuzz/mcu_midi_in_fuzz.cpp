// The Mackie Control input parser on arbitrary messages from a DAW: SysEx of
// any length, display offsets, meters. Besides not crashing: faders stay in
// 0..1, meters in 0..1, and every answer is one of the host's SysEx.
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "integrations/mcu/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    McuSurface s;
    // The input may hold several messages: each byte with the top bit set
    // starts the next one, as a MIDI stream would.
    size_t start = 0;
    for (size_t i = 1; i <= size; ++i) {
        if (i < size && !(data[i] & 0x80)) continue;
        for (const McuBytes& answer : mcu_midi_in(s, std::span<const uint8_t>(data + start, i - start))) {
            if (answer.size() < 7 || answer[0] != 0xF0 || answer[4] != 0x14 || answer.back() != 0xF7)
                fuzz::fail("an answer that is not the host's SysEx");
        }
        start = i;
    }
    for (const auto& f : s.faders)
        if (f && !(*f >= 0.0 && *f <= 1.0)) fuzz::fail("a fader outside 0..1");
    for (const auto& m : s.meters)
        if (!(m.level >= 0.0 && m.level <= 1.0)) fuzz::fail("a meter outside 0..1");
    return 0;
}
