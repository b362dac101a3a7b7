#include <X11/Xlib.h>

#include "platform/testing/x11_draw.hpp"

namespace halvern::platform {
namespace {
::Display* as_dpy(void* p) { return static_cast<::Display*>(p); }
}  // namespace

XDraw::XDraw(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}

XDraw::~XDraw() {
    if (dpy_) XCloseDisplay(as_dpy(dpy_));
}

std::uint64_t XDraw::window(int x, int y, unsigned w, unsigned h, std::uint32_t rgb) {
    ::Display* d = as_dpy(dpy_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;
    Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(d, win);
    XSync(d, False);
    return win;
}

void XDraw::fill(std::uint64_t window, int x, int y, unsigned w, unsigned h, std::uint32_t rgb) {
    ::Display* d = as_dpy(dpy_);
    GC gc = XCreateGC(d, window, 0, nullptr);
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, window, gc, x, y, w, h);
    XFreeGC(d, gc);
    XSync(d, False);
}

void XDraw::destroy(std::uint64_t window) {
    XDestroyWindow(as_dpy(dpy_), window);
    XSync(as_dpy(dpy_), False);
}

void XDraw::clear() {
    ::Display* d = as_dpy(dpy_);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) XDestroyWindow(d, children[i]);
        if (children) XFree(children);
    }
    XSync(d, False);
}

void XDraw::warp_pointer(int x, int y) {
    ::Display* d = as_dpy(dpy_);
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
}

}  // namespace halvern::platform
