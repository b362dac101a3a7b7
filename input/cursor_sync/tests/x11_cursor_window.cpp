/*
 * Opens its own X connection, maps a 400 by 400 window in the screen's corner and puts the pointer
 * inside it, so that a cursor defined on the window becomes the one the server shows. Each change
 * ends with XSync, so a reader on another connection sees it once the call returns.
 */
#include "input/cursor_sync/tests/x11_cursor_window.hpp"

#include <X11/Xlib.h>

namespace halvern::input::testing {
namespace {
::Display* D(void* p) { return static_cast<::Display*>(p); }
}  // namespace

CursorWindow::CursorWindow(const std::string& display) {
    ::Display* d = XOpenDisplay(display.c_str());
    // dpy_ stays null, which ok() reports; the cursor methods need an open display and must not be
    // called then.
    if (!d) return;
    dpy_ = d;
    XSetWindowAttributes a{};
    // Keeps a window manager from moving or framing the window, so window and screen coordinates
    // agree.
    a.override_redirect = True;
    window_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 400, 400, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect, &a);
    XMapRaised(d, window_);
    XSync(d, False);
    XWarpPointer(d, None, window_, 0, 0, 0, 0, 100, 120);
    XSync(d, False);
}

CursorWindow::~CursorWindow() {
    if (dpy_) XCloseDisplay(D(dpy_));
}

void CursorWindow::font_cursor(unsigned shape) {
    ::Display* d = D(dpy_);
    XDefineCursor(d, window_, XCreateFontCursor(d, shape));
    XSync(d, False);
}

void CursorWindow::blank_cursor() {
    ::Display* d = D(dpy_);
    Pixmap p = XCreatePixmap(d, window_, 1, 1, 1);
    XColor black{};
    Cursor c = XCreatePixmapCursor(d, p, p, &black, &black, 0, 0);
    XDefineCursor(d, window_, c);
    XFreePixmap(d, p);
    XSync(d, False);
}

}  // namespace halvern::input::testing
