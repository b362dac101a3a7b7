#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/cursor.hpp"
#include "platform/linux/x11_display.hpp"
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
    }

    base::Result<CursorState> cursor() override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        if (display_.lost()) return base::fail("the X server connection is lost");
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
            return base::fail("the pointer is on another screen");
        }
        // The query's answer comes after every notice the server sent before
        // it, so what the notices say is as new as the position.
        take_notices(d);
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

    // Reads the notices already at hand (no round trip): a changed cursor
    // image or changed screens are read again at their next use.
    void take_notices(::Display* d) {
        XEvent ev;
        while (XCheckTypedEvent(d, fixes_event_base_ + XFixesCursorNotify, &ev)) image_.reset();
        while (rr_event_base_ >= 0 && XCheckTypedEvent(d, rr_event_base_ + RRScreenChangeNotify, &ev)) screen_.reset();
    }

    std::mutex mutex_;
    x11::Display display_;
    Atom active_ = 0;
    int fixes_event_base_ = 0;
    int rr_event_base_ = -1;
    std::optional<CursorImage> image_;
    std::optional<ScreenSize> screen_;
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
