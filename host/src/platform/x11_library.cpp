#include "platform/x11_library.hpp"

namespace morvik {

const X11Calls* x11_calls() {
    static const X11Calls* const calls =
        library_calls_open<X11Calls>({"libX11.so.6", "libXext.so.6", "libXtst.so.6", "libXfixes.so.3", "libXrandr.so.2"},
                                     [](SharedLibrary& library, X11Calls& calls) { MORVIK_X11_CALLS(MORVIK_LIBRARY_BIND) });
    return calls;
}

}  // namespace morvik
