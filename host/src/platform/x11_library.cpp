/*
 * Defines x11_calls(), which fills the X11Calls table from the seven shared libraries named here.
 */
#include "platform/x11_library.hpp"

namespace morvik {

MORVIK_LIBRARY_ACCESSOR(X11Calls, x11_calls, MORVIK_X11_CALLS, "libX11.so.6", "libXext.so.6", "libXtst.so.6",
                        "libXfixes.so.3", "libXrandr.so.2", "libX11-xcb.so.1", "libxcb.so.1")

}  // namespace morvik
