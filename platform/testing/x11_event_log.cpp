#include "platform/testing/x11_event_log.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <poll.h>

namespace halvern::platform {
namespace {
::Display* D(void* p) { return static_cast<::Display*>(p); }
}  // namespace

XEventLog::XEventLog(const std::string& display, int x, int y, unsigned w, unsigned h) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    dpy_ = d;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(d, DefaultScreen(d));
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(d, window_);
    XSync(d, False);
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    // A client that reads the keymap through XKB is told of its changes by
    // XKB's notices (the core one does not come to it).
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(d, &opcode, &xkb_event_base_, &error_base, &major, &minor)) {
        XkbSelectEvents(d, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                        XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
    } else {
        xkb_event_base_ = -1;
    }
    XSync(d, False);
}

XEventLog::~XEventLog() {
    if (xkb_) XkbFreeKeyboard(static_cast<XkbDescPtr>(xkb_), 0, True);
    if (dpy_) XCloseDisplay(D(dpy_));
}

void XEventLog::read_pending() {
    ::Display* d = D(dpy_);
    // The keymap as it is now: a client that has not asked for keymap
    // notices gets none, so it is read again for every read.
    if (XPending(d) > 0 && xkb_) {
        XkbFreeKeyboard(static_cast<XkbDescPtr>(xkb_), 0, True);
        xkb_ = nullptr;
    }
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        XLoggedEvent e;
        switch (ev.type) {
            case KeyPress:
            case KeyRelease: {
                e.kind = ev.type == KeyPress ? XLoggedEvent::KeyDown : XLoggedEvent::KeyUp;
                e.keycode = ev.xkey.keycode;
                e.state = ev.xkey.state;
                unsigned mods = 0;
                KeySym sym = NoSymbol;
                if (!xkb_) xkb_ = XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd);
                if (xkb_) {
                    XkbTranslateKeyCode(static_cast<XkbDescPtr>(xkb_), static_cast<KeyCode>(ev.xkey.keycode),
                                        ev.xkey.state, &mods, &sym);
                }
                // A key mapped after the keymap was read: read it again.
                if (sym == NoSymbol && xkb_) {
                    XkbFreeKeyboard(static_cast<XkbDescPtr>(xkb_), 0, True);
                    xkb_ = XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd);
                    if (xkb_) {
                        XkbTranslateKeyCode(static_cast<XkbDescPtr>(xkb_), static_cast<KeyCode>(ev.xkey.keycode),
                                            ev.xkey.state, &mods, &sym);
                    }
                }
                e.keysym = sym;
                e.x = ev.xkey.x_root;
                e.y = ev.xkey.y_root;
                break;
            }
            case ButtonPress:
            case ButtonRelease:
                e.kind = ev.type == ButtonPress ? XLoggedEvent::ButtonDown : XLoggedEvent::ButtonUp;
                e.button = ev.xbutton.button;
                e.state = ev.xbutton.state;
                e.x = ev.xbutton.x_root;
                e.y = ev.xbutton.y_root;
                break;
            case MotionNotify:
                e.kind = XLoggedEvent::Motion;
                e.state = ev.xmotion.state;
                e.x = ev.xmotion.x_root;
                e.y = ev.xmotion.y_root;
                break;
            case MappingNotify:
                // Read the whole keymap anew when the next key comes.
                XRefreshKeyboardMapping(&ev.xmapping);
                if (xkb_) XkbFreeKeyboard(static_cast<XkbDescPtr>(xkb_), 0, True);
                xkb_ = nullptr;
                continue;
            default:
                // A keymap change: the keys after it are read with the new one.
                if (xkb_event_base_ >= 0 && ev.type == xkb_event_base_ && xkb_) {
                    XkbFreeKeyboard(static_cast<XkbDescPtr>(xkb_), 0, True);
                    xkb_ = nullptr;
                }
                continue;
        }
        events_.push_back(e);
    }
}

const std::vector<XLoggedEvent>& XEventLog::wait_for(std::size_t count, std::chrono::milliseconds limit) {
    if (!dpy_) return events_;
    ::Display* d = D(dpy_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        read_pending();
        if (events_.size() >= count) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
    }
    return events_;
}

const std::vector<XLoggedEvent>& XEventLog::settle() {
    if (!dpy_) return events_;
    XSync(D(dpy_), False);
    read_pending();
    return events_;
}

std::vector<std::uint64_t> XEventLog::typed() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : events_) {
        if (e.kind == XLoggedEvent::KeyDown) out.push_back(e.keysym);
    }
    return out;
}

}  // namespace halvern::platform
