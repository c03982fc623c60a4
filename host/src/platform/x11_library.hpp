#pragma once
// Xlib and the XTest, XFixes, XRandR and DPMS extensions (keys, mouse,
// windows, the clipboard, screens), opened the first time a display is: a host with
// no desktop, or one that never types or moves a window, does without them
// and xcb below them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>

#include "platform/shared_library.hpp"

namespace morvik {

#define MORVIK_X11_CALLS(X) \
    X(XChangeKeyboardMapping) X(XChangeProperty) X(XCloseDisplay) X(XConvertSelection) X(XCreateSimpleWindow) \
    X(XDeleteProperty) X(XDisplayKeycodes) X(XExtendedMaxRequestSize) X(XFixesQueryExtension) \
    X(XFixesSelectSelectionInput) X(XFlush) X(XFree) X(XFreeModifiermap) X(XGetAtomName) X(XGetGeometry) \
    X(XGetKeyboardMapping) X(XGetModifierMapping) X(XGetSelectionOwner) X(XGetTransientForHint) \
    X(XGetWindowProperty) X(XIconifyWindow) X(XInitThreads) X(XInternAtom) X(XKeysymToKeycode) X(XMapWindow) \
    X(XMaxRequestSize) X(XNextEvent) X(XOpenDisplay) X(XPending) X(XRRFreeMonitors) X(XRRGetMonitors) \
    X(XRRQueryExtension) X(XRaiseWindow) X(XRefreshKeyboardMapping) X(XSelectInput) X(XSendEvent) X(XSetErrorHandler) \
    X(XSetIOErrorExitHandler) X(XSetIOErrorHandler) X(XSetSelectionOwner) \
    X(XSync) X(XTestFakeButtonEvent) X(XTestFakeKeyEvent) X(XTestFakeMotionEvent) X(XTestQueryExtension) \
    X(XTranslateCoordinates) X(XkbFreeKeyboard) X(XkbGetMap) X(XkbGetState) X(XkbKeycodeToKeysym) \
    X(DPMSCapable) X(DPMSEnable) X(DPMSForceLevel) X(DPMSInfo) X(DPMSQueryExtension)

struct X11Calls {
    MORVIK_X11_CALLS(MORVIK_LIBRARY_CALL)
};

// The calls; nullptr when one of the libraries cannot be loaded.
const X11Calls* x11_calls();

}  // namespace morvik
