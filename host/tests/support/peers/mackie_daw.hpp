#pragma once
// The DAW's side of the Mackie Control handshake, for a JackMidiClient that
// stands in for a DAW: a host connection query is answered with a reply that
// carries the serial back and four response bytes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/peers/jack_midi_client.hpp"

namespace morvik::test {

inline const MidiBytes kMackieHeader = {0xF0, 0x00, 0x00, 0x66, 0x14};

// A Mackie Control SysEx message: the header, the command, the payload.
inline MidiBytes mackie_sysex(std::uint8_t command, const std::string& payload) {
    MidiBytes m = kMackieHeader;
    m.push_back(command);
    m.insert(m.end(), payload.begin(), payload.end());
    m.push_back(0xF7);
    return m;
}

// The surface's 18-byte host connection query.
inline bool mackie_is_host_query(const MidiBytes& m) {
    return m.size() == 18 && std::equal(kMackieHeader.begin(), kMackieHeader.end(), m.begin()) && m[5] == 0x01 &&
           std::string(m.begin() + 6, m.begin() + 13) == "XYZMKK1" && m.back() == 0xF7;
}

// The DAW's answers to one message from the surface.
inline std::vector<MidiBytes> mackie_daw_answers(const MidiBytes& m) {
    if (!mackie_is_host_query(m)) return {};
    MidiBytes reply = kMackieHeader;
    reply.push_back(0x02);
    reply.insert(reply.end(), m.begin() + 6, m.begin() + 13);
    reply.insert(reply.end(), {0x11, 0x22, 0x33, 0x44});
    reply.push_back(0xF7);
    return {reply};
}

}  // namespace morvik::test
