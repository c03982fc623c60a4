/*
 * Fills the table of sd-bus calls from libsystemd on the first call, then hands out the same
 * result, nullptr included.
 */
#include "platform/sdbus_library.hpp"

namespace morvik {

MORVIK_LIBRARY_ACCESSOR(SdBusCalls, sdbus_calls, MORVIK_SDBUS_CALLS, "libsystemd.so.0")

}  // namespace morvik
