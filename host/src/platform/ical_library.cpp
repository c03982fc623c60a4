#include "platform/ical_library.hpp"

namespace morvik {

const IcalCalls* ical_calls() {
    static const IcalCalls* const calls = library_calls_open<IcalCalls>(
        "libical.so.3", [](SharedLibrary& library, IcalCalls& calls) { MORVIK_ICAL_CALLS(MORVIK_LIBRARY_BIND) });
    return calls;
}

}  // namespace morvik
