#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/cursor.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_pointer_track.hpp"
#include "platform/linux/x11_primary.hpp"

namespace halvern::platform {
namespace {

// Cursor images larger than this are not read.
constexpr unsigned kMaxCursorWidth = 1024, kMaxCursorHeight = 2048;

class X11Cursor final : public CursorSystem {
public:
    X11Cursor(x11::Display d, int fixes_event_base) : display_(std::move(d)), fixes_event_base_(fixes_event_base) {
        ::Display* dpy = display_.get();
        active_ = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
        // The cursor's image and the screens are read again only when the
        // server says they changed: a move then costs the pointer query alone.
        XFixesSelectCursorInput(dpy, DefaultRootWindow(dpy), XFixesDisplayCursorNotifyMask);
        int rr_error = 0;
        if (XRRQueryExtension(dpy, &rr_event_base_, &rr_error)) {
            XRRSelectInput(dpy, DefaultRootWindow(dpy), RRScreenChangeNotifyMask);
        } else {
            rr_event_base_ = -1;
        }
        watch_other_pointers(dpy);
    }

    // After a move of our own injection the position is where that move
    // put it, without asking the server, as long as no other pointer device
    // has moved the pointer since the server's last answer and that answer
    // is recent (a client warping the pointer sends no notice: during a
    // stream of our moves it is seen at the next answer). Otherwise the
    // server is asked.
    base::Result<CursorState> cursor() override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        if (display_.lost()) return base::fail("the X server connection is lost");
        take_notices(d);
        const auto now = std::chrono::steady_clock::now();
        const auto ours = track_->seen();
        if (xi_opcode_ >= 0 && !foreign_ && answer_ && ours.moves != answered_moves_ && ours.at &&
            now - answered_at_ < kAnswerHolds) {
            const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
            answer_ = std::pair{std::clamp(ours.at->first, 0, std::max(w - 1, 0)),
                                std::clamp(ours.at->second, 0, std::max(h - 1, 0))};
            answered_moves_ = ours.moves;
            return state_at(d, answer_->first, answer_->second);
        }
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
            answer_.reset();
            return base::fail("the pointer is on another screen");
        }
        // The query's answer comes after every notice the server sent before
        // it, so what the notices say is as new as the position.
        foreign_ = false;
        take_notices(d);
        answer_ = std::pair{rx, ry};
        answered_at_ = now;
        answered_moves_ = ours.moves;
        return state_at(d, rx, ry);
    }

    CursorState state_at(::Display* d, int rx, int ry) {
        if (!image_) {
            image_ = CursorImage{};
            if (XFixesCursorImage* img = XFixesGetCursorImage(d)) {
                image_->shape = img->cursor_serial;
                if (img->width <= kMaxCursorWidth && img->height <= kMaxCursorHeight) {
                    const std::size_t n = static_cast<std::size_t>(img->width) * img->height;
                    for (std::size_t i = 0; i < n && !image_->visible; ++i) {
                        image_->visible = (img->pixels[i] >> 24) != 0;
                    }
                }
                XFree(img);
            }
        }
        CursorState s;
        s.x = rx;
        s.y = ry;
        s.shape = image_->shape;
        s.visible = image_->visible;
        return s;
    }

    ScreenSize screen_size() override {
        std::lock_guard lock(mutex_);
        take_notices(display_.get());
        if (!screen_) {
            auto m = find_primary_monitor(display_.get(), "");
            if (!m) return {0, 0};
            screen_ = ScreenSize{static_cast<std::int32_t>(m->width), static_cast<std::int32_t>(m->height)};
        }
        return *screen_;
    }

    base::Result<PointerSettingsRead> pointer_settings() override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        int num = 1, den = 1, threshold = 0;
        XGetPointerControl(d, &num, &den, &threshold);
        PointerSettingsRead s;
        s.epp = den > 0 && num != den;
        s.threshold1 = threshold;
        if (auto dpi = screen_dpi(d)) s.dpi = *dpi;
        return s;
    }

    std::optional<WindowId> foreground_window() override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<WindowId> out;
        if (XGetWindowProperty(d, DefaultRootWindow(d), active_, 0, 1, False, XA_WINDOW, &type, &format, &count,
                               &after, &data) == Success &&
            data) {
            if (count == 1 && format == 32) {
                Window w = *reinterpret_cast<Window*>(data);
                if (w != 0) out = w;
            }
            XFree(data);
        }
        if (out) return out;
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        if (focus == None || focus == PointerRoot) return std::nullopt;
        return focus;
    }

private:
    struct CursorImage {
        std::uint64_t shape = 0;
        bool visible = false;
    };

    // Reads what the server has sent, without waiting for more: a changed
    // cursor image or changed screens are read again at their next use, a
    // move by another pointer device than our injection's makes the next
    // position an answer of the server. The rest (the keyboard notices
    // every client gets) is read so that it does not pile up.
    void take_notices(::Display* d) {
        // The connection itself is read at most every millisecond: a move
        // asks for the screen and the cursor, each would cost a system call.
        const auto now = std::chrono::steady_clock::now();
        if (now - read_at_ >= std::chrono::milliseconds(1)) {
            read_at_ = now;
            XEventsQueued(d, QueuedAfterReading);
        }
        while (XEventsQueued(d, QueuedAlready) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == fixes_event_base_ + XFixesCursorNotify) {
                image_.reset();
            } else if (rr_event_base_ >= 0 && ev.type == rr_event_base_ + RRScreenChangeNotify) {
                XRRUpdateConfiguration(&ev);
                screen_.reset();
                foreign_ = true;
            } else if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_ && XGetEventData(d, &ev.xcookie)) {
                const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
                if (ev.xcookie.evtype == XI_RawMotion && raw->sourceid != xtest_pointer_) foreign_ = true;
                XFreeEventData(d, &ev.xcookie);
            }
        }
    }

    // Asks for the raw motion of every pointer device, to tell a move of
    // another device from our injection's (its XTest device).
    void watch_other_pointers(::Display* d) {
        int event = 0, error = 0, major = 2, minor = 2;
        if (!XQueryExtension(d, "XInputExtension", &xi_opcode_, &event, &error) ||
            XIQueryVersion(d, &major, &minor) != Success) {
            xi_opcode_ = -1;
            return;
        }
        int count = 0;
        if (XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &count)) {
            for (int i = 0; i < count; ++i) {
                if (info[i].use == XISlavePointer && std::strstr(info[i].name, "XTEST") != nullptr) {
                    xtest_pointer_ = info[i].deviceid;
                }
            }
            XIFreeDeviceInfo(info);
        }
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    }

    // How long an answer of the server, moved on by our own moves, stands
    // for the position.
    static constexpr std::chrono::milliseconds kAnswerHolds{50};

    std::mutex mutex_;
    x11::Display display_;
    Atom active_ = 0;
    int fixes_event_base_ = 0;
    int rr_event_base_ = -1;
    std::optional<CursorImage> image_;
    std::optional<ScreenSize> screen_;
    std::shared_ptr<x11::PointerTrack> track_ = x11::PointerTrack::of(DisplayString(display_.get()));
    int xi_opcode_ = -1;
    int xtest_pointer_ = -1;
    bool foreign_ = true;  // another device moved the pointer since the last answer
    std::optional<std::pair<int, int>> answer_;
    std::chrono::steady_clock::time_point answered_at_{};
    std::chrono::steady_clock::time_point read_at_{};
    std::uint64_t answered_moves_ = 0;  // our moves told when `answer_` was taken or moved on
};

}  // namespace

base::Result<std::unique_ptr<CursorSystem>> open_x11_cursor(const std::string& display) {
    auto d = x11::Display::open(display);
    if (!d) return base::fail(std::move(d.error()));
    int ev = 0, err = 0;
    if (!XFixesQueryExtension(d->get(), &ev, &err)) return base::fail("the X server has no XFixes");
    int major = 2, minor = 0;
    XFixesQueryVersion(d->get(), &major, &minor);
    return std::unique_ptr<CursorSystem>(new X11Cursor(std::move(*d), ev));
}

}  // namespace halvern::platform
