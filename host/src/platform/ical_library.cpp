/*
 * Defines the accessor that loads libical at run time.
 */
#include "platform/ical_library.hpp"

namespace morvik {

MORVIK_LIBRARY_ACCESSOR(IcalCalls, ical_calls, MORVIK_ICAL_CALLS, "libical.so.3")

}  // namespace morvik
