/*
 * Puts plain coloured windows on an X display over a connection of its own and writes the
 * properties that a window manager or a program would otherwise set on them. Window ids travel as
 * 64-bit numbers, so callers need no Xlib types. The drawing and property methods end in XSync, so
 * the server has carried out the requests by the time they return and another connection can look
 * at the result at once.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
    // Keeps a window manager from taking over the mapping, so the window stays at the asked place
    // and size with no frame around it.
    a.override_redirect = True;
    a.background_pixel = rgb;
    Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(d, win);
    XSync(d, False);
    return win;
}

std::uint64_t XDraw::child(std::uint64_t parent, int x, int y, unsigned w, unsigned h, std::uint32_t rgb) {
    ::Display* d = as_dpy(dpy_);
    Window win = XCreateSimpleWindow(d, parent, x, y, w, h, 0, 0, rgb);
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
        // These are the root's direct children, whichever client made them; their own subwindows
        // go with them.
        for (unsigned i = 0; i < n; ++i) XDestroyWindow(d, children[i]);
        if (children) XFree(children);
    }
    XSync(d, False);
}

void XDraw::warp_pointer(int x, int y) {
    ::Display* d = as_dpy(dpy_);
    // With no source window and the root as destination, x and y are absolute positions on the
    // screen.
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
}

void XDraw::set_pid(std::uint64_t window, std::uint32_t pid) {
    ::Display* d = as_dpy(dpy_);
    // Xlib takes format 32 data as an array of long, even where a long has 64 bits, so the 32-bit
    // id is widened first.
    long v = pid;
    XChangeProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&v), 1);
    XSync(d, False);
}

void XDraw::set_class(std::uint64_t window, const std::string& name, const std::string& cls) {
    ::Display* d = as_dpy(dpy_);
    XClassHint hint{const_cast<char*>(name.c_str()), const_cast<char*>(cls.c_str())};
    XSetClassHint(d, window, &hint);
    XSync(d, False);
}

void XDraw::set_title(std::uint64_t window, const std::string& utf8_bytes) {
    ::Display* d = as_dpy(dpy_);
    XChangeProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(utf8_bytes.data()),
                    static_cast<int>(utf8_bytes.size()));
    XSync(d, False);
}

void XDraw::set_iconic(std::uint64_t window) {
    ::Display* d = as_dpy(dpy_);
    Atom wm_state = XInternAtom(d, "WM_STATE", False);
    // WM_STATE holds two values, the state and the icon window; 0 means there is no icon window.
    long v[2] = {IconicState, 0};
    XUnmapWindow(d, window);
    XChangeProperty(d, window, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(v), 2);
    XSync(d, False);
}

void XDraw::set_client_list(const std::vector<std::uint64_t>& windows) {
    ::Display* d = as_dpy(dpy_);
    // The order is kept as given; readers of this property take it as bottom to top.
    std::vector<long> ids(windows.begin(), windows.end());
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(ids.data()), static_cast<int>(ids.size()));
    XSync(d, False);
}

}  // namespace halvern::platform
