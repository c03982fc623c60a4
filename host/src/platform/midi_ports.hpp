#pragma once
// The PC's MIDI ports: listing them by name, opening one under a connection
// name, sending on an output and receiving from an input through a callback.
// On Linux: RtMidi over the ALSA sequencer, or a running JACK server (through
// libjack itself) where the machine has no sequencer; with neither, no ports
// are listed and every open fails with the library's text.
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
    // Whether what is sent still reaches the port it was opened toward:
    // false once that port went away (a device unplugged, a program that
    // closed its port) or the MIDI server did. A library that cannot tell
    // answers true.
    virtual bool connected() { return true; }
};

// An open input; destroying it closes the connection and ends its callbacks.
class MidiInput {
public:
    virtual ~MidiInput() = default;
    // Whether the port it was opened on still feeds it (as for outputs).
    virtual bool connected() { return true; }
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
    // The same lists, or why nothing can be listed at all (no MIDI server
    // running), so a scan can tell a server that went away from a port
    // that did.
    virtual Result<std::vector<std::string>> outputs_listed() { return outputs(); }
    virtual Result<std::vector<std::string>> inputs_listed() { return inputs(); }
    // Opens the first port whose name equals `name` byte for byte. The error
    // text is the library's (or "no MIDI port named {}" when none is listed).
    virtual Result<std::unique_ptr<MidiOutput>> open_output(std::string_view name, std::string_view connection) = 0;
    virtual Result<std::unique_ptr<MidiInput>> open_input(std::string_view name, std::string_view connection,
                                                          MidiInputFilter filter, MidiReceive receive) = 0;
    // Closes what the library keeps open between calls (the client JACK's
    // ports are listed through); the next list opens it again. Blocking.
    virtual void close() {}
    // What holds a thread that is in one of these calls now, for a stop
    // that waited past its deadline ("the JACK server is not answering");
    // empty when no call is under way.
    virtual std::string held_why() { return {}; }
};

// This machine's MIDI ports: RtMidi over the ALSA sequencer when
// /dev/snd/seq exists, else `jack_midi_ports()`.
std::shared_ptr<MidiPorts> rtmidi_ports();

// The ports of the JACK server named by JACK_DEFAULT_SERVER (never started
// by us), through libjack: inputs are read by `MidiStreamReader`, so one
// broken message costs only itself, and a port or server that goes away
// shows in `connected()`.
std::shared_ptr<MidiPorts> jack_midi_ports();

}  // namespace morvik
