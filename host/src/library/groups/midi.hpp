#pragma once
// The MIDI group: for each MIDI output port of this PC a row with a note, a
// control change and a program change toward it, all to be adjusted after
// placing them; a note on how to get a port while there is none.
#include "library/document.hpp"

namespace morvik {

inline constexpr std::size_t kMidiPortRowsMost = 32;

inline constexpr std::string_view kMidiLibraryNote =
    "This PC has no MIDI ports yet. Plug in a device, or add a virtual port to reach a program on this PC (its "
    "gear explains how).";

// {"action": "midi.send", "v": 1, "settings": {"port", "message", "channel": 1, "number", "value"}}.
Json lib_triggers_midi_send(std::string_view port, std::string_view message, int number, int value);

// The row "midi_port_" + slug of one port: note, control change, program.
// `segment`: the port's key segment among the ports listed.
Json midi_items_build(std::string_view port, const std::string& segment);

GroupBody midi_group(const LibraryLateInputs& in);

}  // namespace morvik
