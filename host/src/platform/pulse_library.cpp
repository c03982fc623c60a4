/*
 * Defines pulse_calls() by applying the header's call list to libpulse.so.0.
 */
#include "platform/pulse_library.hpp"

namespace morvik {

MORVIK_LIBRARY_ACCESSOR(PulseCalls, pulse_calls, MORVIK_PULSE_CALLS, "libpulse.so.0")

}  // namespace morvik
