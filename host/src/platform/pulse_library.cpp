#include "platform/pulse_library.hpp"

namespace morvik {

const PulseCalls* pulse_calls() {
    static const PulseCalls* const calls = library_calls_open<PulseCalls>(
        "libpulse.so.0", [](SharedLibrary& library, PulseCalls& calls) { MORVIK_PULSE_CALLS(MORVIK_LIBRARY_BIND) });
    return calls;
}

}  // namespace morvik
