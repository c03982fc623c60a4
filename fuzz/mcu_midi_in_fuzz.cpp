// The Mackie Control input parser on arbitrary messages from a DAW: SysEx of
// any length, display offsets, meters. Besides not crashing: faders stay in
// 0..1, meters in 0..1, and every answer is one of the host's SysEx, seven
// bits in every byte between its start and end.
#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "integrations/mcu/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvik;
    McuSurface s;
    // The input is a list of messages as the MIDI port hands them over, each
    // a length byte and then that many bytes, whatever they hold: a message
    // from a DAW may carry any byte anywhere, a status byte inside a SysEx
    // included.
    size_t at = 0;
    while (at < size) {
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        const std::span<const uint8_t> message(data + at + 1, n);
        at += 1 + n;
        for (const McuBytes& answer : mcu_midi_in(s, message)) {
            if (answer.size() < 7 || answer[0] != 0xF0 || answer[4] != 0x14 || answer.back() != 0xF7)
                fuzz::fail("an answer that is not the host's SysEx");
            for (size_t i = 1; i + 1 < answer.size(); ++i)
                if (answer[i] & 0x80) fuzz::fail("an answer's SysEx holds a byte past seven bits");
        }
    }
    for (const auto& f : s.faders)
        if (f && !(*f >= 0.0 && *f <= 1.0)) fuzz::fail("a fader outside 0..1");
    for (const auto& m : s.meters)
        if (!(m.level >= 0.0 && m.level <= 1.0)) fuzz::fail("a meter outside 0..1");
    return 0;
}
