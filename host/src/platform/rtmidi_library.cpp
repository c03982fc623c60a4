/*
 * Calls RtMidi through pointers looked up by mangled name when the table is first asked for. Ports
 * are built in raw memory and handed to a unique_ptr; the callback functions dig out a port's
 * inner API object and pass that as self. Making or setting up a port dereferences the table
 * unchecked, so rule out null first.
 */
#include "platform/rtmidi_library.hpp"

#include <new>

#include "platform/shared_library.hpp"

namespace morvik {

namespace {

// RtMidiIn's queue of messages not yet taken, as the library's default.
constexpr unsigned kInputQueue = 100;

template <class Port, class Make, class... Args>
std::unique_ptr<Port> port_new(Make make, const Args&... args) {
    void* raw = ::operator new(sizeof(Port));
    // A constructor that throws leaves no object to destroy, so only the memory is given back.
    try {
        make(static_cast<Port*>(raw), args...);
    } catch (...) {
        ::operator delete(raw);
        throw;
    }
    return std::unique_ptr<Port>(std::launder(static_cast<Port*>(raw)));
}

// The port's implementation, which RtMidi keeps for its subclasses.
struct RtMidiInside : RtMidi {
    // rtapi_ is protected; naming it through a subclass is allowed and yields a pointer to a
    // member of RtMidi, so it works on ports that are not RtMidiInside.
    static MidiApi* api_of(RtMidi& port) { return port.*(&RtMidiInside::rtapi_); }
};

}  // namespace

const RtMidiCalls* rtmidi_calls() {
    // Initialised once even when threads race; a null result is kept too, so a failed load is not
    // tried again.
    static const RtMidiCalls* const calls =
        library_calls_open<RtMidiCalls>("librtmidi.so.6", [](SharedLibrary& library, RtMidiCalls& calls) {
            library.bind(calls.in_make, "_ZN8RtMidiInC1EN6RtMidi3ApiERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEj");
            library.bind(calls.out_make, "_ZN9RtMidiOutC1EN6RtMidi3ApiERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
            library.bind(calls.error_callback_set,
                         "_ZN7MidiApi16setErrorCallbackEPFvN11RtMidiError4TypeERKNSt7__cxx1112basic_stringIcSt11char_"
                         "traitsIcESaIcEEEPvESA_");
            library.bind(calls.in_callback_set, "_ZN9MidiInApi11setCallbackEPFvdPSt6vectorIhSaIhEEPvES4_");
            library.bind(calls.in_callback_cancel, "_ZN9MidiInApi14cancelCallbackEv");
        });
    return calls;
}

std::unique_ptr<RtMidiIn> rtmidi_in_new(RtMidi::Api api, const std::string& client) {
    return port_new<RtMidiIn>(rtmidi_calls()->in_make, api, client, kInputQueue);
}

std::unique_ptr<RtMidiOut> rtmidi_out_new(RtMidi::Api api, const std::string& client) {
    return port_new<RtMidiOut>(rtmidi_calls()->out_make, api, client);
}

void rtmidi_error_callback_set(RtMidi& port, RtMidiErrorCallback callback, void* user) {
    rtmidi_calls()->error_callback_set(RtMidiInside::api_of(port), callback, user);
}

void rtmidi_in_callback_set(RtMidiIn& port, RtMidiIn::RtMidiCallback callback, void* user) {
    // The downcast holds because the API object inside an RtMidiIn is an input one.
    rtmidi_calls()->in_callback_set(static_cast<MidiInApi*>(RtMidiInside::api_of(port)), callback, user);
}

void rtmidi_in_callback_cancel(RtMidiIn& port) {
    rtmidi_calls()->in_callback_cancel(static_cast<MidiInApi*>(RtMidiInside::api_of(port)));
}

}  // namespace morvik
