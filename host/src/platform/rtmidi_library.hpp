#pragma once
// RtMidi, opened the first time MIDI ports are listed or opened: with it
// come ALSA's library, JACK's client library and Berkeley DB.
//
// RtMidi is a C++ library: the table holds what its ports do not reach
// through their virtual functions, by the names the C++ ABI gives them (the
// soname fixes that ABI). A port is made in memory from the global operator
// new and destroyed with a plain `delete`, which runs the library's own
// virtual destructor.
#include <rtmidi/RtMidi.h>

#include <memory>
#include <string>

namespace morvik {

// Constructors and member functions as this platform's C++ ABI calls them:
// the object's address first, then the arguments.
struct RtMidiCalls {
    void (*in_make)(RtMidiIn* self, RtMidi::Api api, const std::string& client, unsigned queue) = nullptr;
    void (*out_make)(RtMidiOut* self, RtMidi::Api api, const std::string& client) = nullptr;
    void (*error_callback_set)(MidiApi* self, RtMidiErrorCallback callback, void* user) = nullptr;
    void (*in_callback_set)(MidiInApi* self, RtMidiIn::RtMidiCallback callback, void* user) = nullptr;
    void (*in_callback_cancel)(MidiInApi* self) = nullptr;
};

// The calls; nullptr when librtmidi cannot be loaded.
const RtMidiCalls* rtmidi_calls();

// A port made by the library (its constructor may throw as RtMidi's does);
// the caller has checked rtmidi_calls().
std::unique_ptr<RtMidiIn> rtmidi_in_new(RtMidi::Api api, const std::string& client);
std::unique_ptr<RtMidiOut> rtmidi_out_new(RtMidi::Api api, const std::string& client);

// What RtMidiIn's and RtMidiOut's own setErrorCallback, setCallback and
// cancelCallback do.
void rtmidi_error_callback_set(RtMidi& port, RtMidiErrorCallback callback, void* user);
void rtmidi_in_callback_set(RtMidiIn& port, RtMidiIn::RtMidiCallback callback, void* user);
void rtmidi_in_callback_cancel(RtMidiIn& port);

}  // namespace morvik
