#pragma once
// Xlib and the XTest, XFixes, XRandR and DPMS extensions (keys, mouse,
// windows, the clipboard, screens), opened the first time a display is: a host with
// no desktop, or one that never types or moves a window, does without them
// and xcb below them (whose own calls wait for an answer with a deadline).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "platform/shared_library.hpp"

// The XCB connection under an Xlib display (libX11-xcb): through it a round
// trip can be waited for with a deadline, which Xlib's own calls cannot.
extern "C" xcb_connection_t* XGetXCBConnection(Display* dpy);

namespace morvik {

#define MORVIK_X11_CALLS(X) \
    X(XChangeKeyboardMapping) X(XChangeProperty) X(XCloseDisplay) X(XConvertSelection) X(XCreateSimpleWindow) \
    X(XDeleteProperty) X(XDisplayKeycodes) X(XEventsQueued) X(XExtendedMaxRequestSize) X(XFixesQueryExtension) \
    X(XFixesSelectSelectionInput) X(XFlush) X(XFree) X(XFreeModifiermap) X(XGetAtomName) X(XGetGeometry) X(XGetXCBConnection) \
    X(XGetKeyboardMapping) X(XGetModifierMapping) X(XGetSelectionOwner) X(XGetTransientForHint) \
    X(XGetWindowProperty) X(XIconifyWindow) X(XInitThreads) X(XInternAtom) X(XKeysymToKeycode) X(XKeysymToString) X(XMapWindow) \
    X(XMaxRequestSize) X(XNextEvent) X(XOpenDisplay) X(XPending) X(XRRFreeMonitors) X(XRRGetMonitors) \
    X(XRRQueryExtension) X(XRaiseWindow) X(XRefreshKeyboardMapping) X(XSelectInput) X(XSendEvent) X(XSetErrorHandler) \
    X(XSetIOErrorExitHandler) X(XSetIOErrorHandler) X(XSetSelectionOwner) \
    X(XSync) X(XTestFakeButtonEvent) X(XTestFakeKeyEvent) X(XTestFakeMotionEvent) X(XTestQueryExtension) \
    X(XTranslateCoordinates) X(XkbFreeKeyboard) X(XkbGetMap) X(XkbGetState) X(XkbKeycodeToKeysym) \
    X(DPMSCapable) X(DPMSEnable) X(DPMSForceLevel) X(DPMSInfo) X(DPMSQueryExtension) \
    X(xcb_connection_has_error) X(xcb_flush) X(xcb_get_input_focus) X(xcb_poll_for_reply)

struct X11Calls {
    MORVIK_X11_CALLS(MORVIK_LIBRARY_CALL)
};

// The calls; nullptr when one of the libraries cannot be loaded.
const X11Calls* x11_calls();

}  // namespace morvik
