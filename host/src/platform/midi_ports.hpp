#pragma once
// The PC's MIDI ports: listing them by name, opening one under a connection
// name, sending on an output and receiving from an input through a callback.
// On Linux: RtMidi over the ALSA sequencer, or over a running JACK server
// where the machine has no sequencer; with neither, no ports are listed and
// every open fails with the library's text.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace morvik {

// An open output; destroying it closes the connection.
class MidiOutput {
public:
    virtual ~MidiOutput() = default;
    // Sends one message; the error carries the library's text.
    virtual Status send(std::span<const uint8_t> bytes) = 0;
};

// An open input; destroying it closes the connection and ends its callbacks.
class MidiInput {
public:
    virtual ~MidiInput() = default;
};

// Called on the library's own thread for each message an input receives.
using MidiReceive = std::function<void(std::span<const uint8_t> message)>;

// Which messages an input drops before its callback.
struct MidiInputFilter {
    bool sysex = true;
    bool timing = true;
    bool sensing = true;
};

class MidiPorts {
public:
    virtual ~MidiPorts() = default;
    // The port names in the library's order; names that cannot be read are
    // left out. Blocking; empty when the library cannot list.
    virtual std::vector<std::string> outputs() = 0;
    virtual std::vector<std::string> inputs() = 0;
    // Opens the first port whose name equals `name` byte for byte. The error
    // text is the library's (or "no MIDI port named {}" when none is listed).
    virtual Result<std::unique_ptr<MidiOutput>> open_output(std::string_view name, std::string_view connection) = 0;
    virtual Result<std::unique_ptr<MidiInput>> open_input(std::string_view name, std::string_view connection,
                                                          MidiInputFilter filter, MidiReceive receive) = 0;
};

// RtMidi on this machine: the ALSA sequencer when /dev/snd/seq exists, else
// JACK (the server named by JACK_DEFAULT_SERVER, never started by us).
std::shared_ptr<MidiPorts> rtmidi_ports();

}  // namespace morvik
