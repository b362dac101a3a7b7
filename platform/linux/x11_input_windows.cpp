#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/input_windows.hpp"
#include "platform/keyboard_state.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_keycodes.hpp"
#include "platform/linux/x11_primary.hpp"

namespace halvern::platform {
namespace {

// Deep enough for any window manager's frames; a chain deeper than this is
// not followed further.
constexpr int kMaxFrameDepth = 32;
constexpr auto kSettleStep = std::chrono::milliseconds(2);
// A class name as long as the one the system gives (256 characters).
constexpr std::size_t kClassNameUnits = 256;

class X11InputWindows final : public InputWindows {
public:
    X11InputWindows(x11::Display d, std::chrono::milliseconds settle) : display_(std::move(d)), settle_(settle) {
        ::Display* dpy = display_.get();
        active_ = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
        wm_state_ = XInternAtom(dpy, "WM_STATE", False);
    }

    std::optional<WindowId> foreground_window() override {
        std::lock_guard lock(mutex_);
        return foreground_locked();
    }

    bool set_foreground_window(WindowId window) override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        if (display_.lost()) return false;
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.serial = 0;
        e.xclient.send_event = True;
        e.xclient.display = d;
        e.xclient.window = static_cast<Window>(window);
        e.xclient.message_type = active_;
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;  // from a pager: the window manager does not treat it as focus stealing
        e.xclient.data.l[1] = CurrentTime;
        e.xclient.data.l[2] = 0;
        x11::ErrorTrap trap(d);
        const Status sent = XSendEvent(d, DefaultRootWindow(d), False,
                                       SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XFlush(d);
        if (!sent || !trap.check("sending _NET_ACTIVE_WINDOW")) return false;
        // Read back for a bounded while so that the caller sees the window in
        // front when the window manager took the request.
        const auto deadline = std::chrono::steady_clock::now() + settle_;
        while (foreground_locked() != window && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kSettleStep);
        }
        return true;
    }

    std::optional<WindowAtPoint> window_from_point(std::int32_t x, std::int32_t y) override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        if (display_.lost()) return std::nullopt;
        const Window root = DefaultRootWindow(d);
        x11::ErrorTrap trap(d);
        Window parent = root;
        Window deepest = 0;
        Window client = 0;
        Window first = 0;
        for (int depth = 0; depth < kMaxFrameDepth; ++depth) {
            int cx = 0, cy = 0;
            Window child = 0;
            if (!XTranslateCoordinates(d, root, parent, x, y, &cx, &cy, &child) || child == None) break;
            if (first == 0) first = child;
            deepest = child;
            if (client == 0 && has_wm_state(child)) client = child;
            parent = child;
        }
        if (!trap.check("reading the windows under the pointer") || deepest == 0) return std::nullopt;
        return WindowAtPoint{deepest, client != 0 ? client : first};
    }

    bool no_activate(WindowId window) override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        x11::ErrorTrap trap(d);
        XWMHints* hints = XGetWMHints(d, static_cast<Window>(window));
        bool refuses = false;
        if (hints) {
            refuses = (hints->flags & InputHint) && !hints->input;
            XFree(hints);
        }
        (void)trap.check("reading WM_HINTS");
        return refuses;
    }

    ScreenSize primary_screen() override {
        std::lock_guard lock(mutex_);
        auto m = find_primary_monitor(display_.get(), "");
        if (!m) return {0, 0};
        return {static_cast<std::int32_t>(m->width), static_cast<std::int32_t>(m->height)};
    }

    base::Result<bool> mouse_keys_on() override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        XkbDescPtr desc = XkbGetMap(d, 0, XkbUseCoreKbd);
        if (!desc) return base::fail("XkbGetMap failed");
        const Status status = XkbGetControls(d, XkbAllControlsMask, desc);
        bool on = false;
        if (status == Success && desc->ctrls) on = (desc->ctrls->enabled_ctrls & XkbMouseKeysMask) != 0;
        XkbFreeKeyboard(desc, 0, True);
        if (status != Success) return base::fail("XkbGetControls failed (status " + std::to_string(status) + ")");
        return on;
    }

    std::uint8_t buttons_down() override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        if (display_.lost()) return 0;
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        x11::ErrorTrap trap(d);
        const bool read = XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
        if (!trap.check("XQueryPointer") || !read) return 0;
        std::uint8_t out = 0;
        if (mask & Button1Mask) out |= button_bit::kLeft;
        if (mask & Button3Mask) out |= button_bit::kRight;
        if (mask & Button2Mask) out |= button_bit::kMiddle;
        return out;
    }

    std::optional<std::string> window_class(WindowId window) override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        if (display_.lost()) return std::nullopt;
        x11::ErrorTrap trap(d);
        XClassHint hint{};
        const Status ok = XGetClassHint(d, static_cast<Window>(window), &hint);
        std::optional<std::string> out;
        if (ok && hint.res_class) out = bounded_utf8(hint.res_class, kClassNameUnits);
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (!trap.check("XGetClassHint")) return std::nullopt;
        return out;
    }

    bool is_child(WindowId parent, WindowId window) override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        if (display_.lost() || parent == window) return false;
        x11::ErrorTrap trap(d);
        Window at = static_cast<Window>(window);
        bool inside = false;
        for (int depth = 0; depth < kMaxFrameDepth && !inside; ++depth) {
            Window root = 0, up = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(d, at, &root, &up, &children, &count)) break;
            if (children) XFree(children);
            if (up == None || up == root) break;
            inside = up == static_cast<Window>(parent);
            at = up;
        }
        return trap.check("XQueryTree") && inside;
    }

    CaptureWindowRead capture_window(WindowId game) override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        if (display_.lost()) return CaptureWindowRead{false, base::fail("the X connection is lost")};
        x11::ErrorTrap trap(d);
        XWindowAttributes attributes{};
        const bool exists = XGetWindowAttributes(d, static_cast<Window>(game), &attributes) != 0;
        if (!trap.check("XGetWindowAttributes") || !exists) return CaptureWindowRead{true, std::optional<WindowId>{}};
        // A pointer grab is the nearest thing, and the server names its
        // holder to no other client.
        return CaptureWindowRead{false, base::fail("X11 keeps no capture window")};
    }

private:
    std::optional<WindowId> foreground_locked() {
        ::Display* d = display_.get();
        if (display_.lost()) return std::nullopt;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<WindowId> out;
        x11::ErrorTrap trap(d);
        if (XGetWindowProperty(d, DefaultRootWindow(d), active_, 0, 1, False, XA_WINDOW, &type, &format, &count,
                               &after, &data) == Success &&
            data) {
            if (count == 1 && format == 32) {
                const Window w = *reinterpret_cast<Window*>(data);
                if (w != 0) out = w;
            }
            XFree(data);
        }
        (void)trap.check("reading _NET_ACTIVE_WINDOW");
        return out;
    }

    bool has_wm_state(Window w) {
        ::Display* d = display_.get();
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(d, w, wm_state_, 0, 2, False, AnyPropertyType, &type, &format, &count,
                                              &after, &data) == Success &&
                           type != None;
        if (data) XFree(data);
        return found;
    }

    std::mutex mutex_;
    x11::Display display_;
    std::chrono::milliseconds settle_;
    Atom active_ = 0;
    Atom wm_state_ = 0;
};

// Which keycodes are down, from the server's key map.
bool keycode_down(const char (&keys)[32], KeyCode code) { return code != 0 && (keys[code / 8] >> (code % 8)) & 1; }

class X11KeyboardState final : public KeyboardState {
public:
    explicit X11KeyboardState(x11::Display d) : display_(std::move(d)) {}

    std::uint8_t modifiers_down() override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        if (display_.lost()) return 0;
        char keys[32] = {};
        XQueryKeymap(d, keys);
        const auto down = [&](KeySym a, KeySym b) {
            return keycode_down(keys, XKeysymToKeycode(d, a)) || keycode_down(keys, XKeysymToKeycode(d, b));
        };
        std::uint8_t mask = 0;
        if (down(XK_Alt_L, XK_Alt_R)) mask |= modifier_bit::kAlt;
        if (down(XK_Control_L, XK_Control_R)) mask |= modifier_bit::kCtrl;
        if (down(XK_Shift_L, XK_Shift_R)) mask |= modifier_bit::kShift;
        if (down(XK_Super_L, XK_Super_R)) mask |= modifier_bit::kSuper;
        return mask;
    }

    std::optional<char> latin_on_key(std::uint16_t scan, bool extended) override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        if (display_.lost()) return std::nullopt;
        const auto evdev = x11::evdev_for_scan(scan, extended);
        if (!evdev) return std::nullopt;
        XkbStateRec state{};
        if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return std::nullopt;
        const KeySym sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(*evdev + 8), state.group, 0);
        if (sym >= XK_a && sym <= XK_z) return static_cast<char>('A' + (sym - XK_a));
        if (sym >= XK_A && sym <= XK_Z) return static_cast<char>('A' + (sym - XK_A));
        if (sym >= XK_0 && sym <= XK_9) return static_cast<char>('0' + (sym - XK_0));
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    x11::Display display_;
};

}  // namespace

base::Result<std::unique_ptr<InputWindows>> open_x11_input_windows(const std::string& display,
                                                                   std::chrono::milliseconds settle) {
    auto d = x11::Display::open(display);
    if (!d) return base::fail(std::move(d.error()));
    return std::unique_ptr<InputWindows>(new X11InputWindows(std::move(*d), settle));
}

base::Result<std::unique_ptr<KeyboardState>> open_x11_keyboard_state(const std::string& display) {
    auto d = x11::Display::open(display);
    if (!d) return base::fail(std::move(d.error()));
    return std::unique_ptr<KeyboardState>(new X11KeyboardState(std::move(*d)));
}

}  // namespace halvern::platform
