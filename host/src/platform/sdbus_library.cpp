#include "platform/sdbus_library.hpp"

namespace morvik {

const SdBusCalls* sdbus_calls() {
    static const SdBusCalls* const calls = library_calls_open<SdBusCalls>(
        "libsystemd.so.0", [](SharedLibrary& library, SdBusCalls& calls) { MORVIK_SDBUS_CALLS(MORVIK_LIBRARY_BIND) });
    return calls;
}

}  // namespace morvik
