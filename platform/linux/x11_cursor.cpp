#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>

#include "platform/cursor.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_primary.hpp"

namespace halvern::platform {
namespace {

// Cursor images larger than this are not read.
constexpr unsigned kMaxCursorWidth = 1024, kMaxCursorHeight = 2048;

class X11Cursor final : public CursorSystem {
public:
    explicit X11Cursor(x11::Display d) : display_(std::move(d)) {
        active_ = XInternAtom(display_.get(), "_NET_ACTIVE_WINDOW", False);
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
        CursorState s;
        s.x = rx;
        s.y = ry;
        if (XFixesCursorImage* img = XFixesGetCursorImage(d)) {
            s.shape = img->cursor_serial;
            s.visible = false;
            if (img->width <= kMaxCursorWidth && img->height <= kMaxCursorHeight) {
                const std::size_t n = static_cast<std::size_t>(img->width) * img->height;
                for (std::size_t i = 0; i < n && !s.visible; ++i) s.visible = (img->pixels[i] >> 24) != 0;
            }
            XFree(img);
        }
        return s;
    }

    ScreenSize screen_size() override {
        std::lock_guard lock(mutex_);
        auto m = find_primary_monitor(display_.get(), "");
        if (!m) return {0, 0};
        return {static_cast<std::int32_t>(m->width), static_cast<std::int32_t>(m->height)};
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
    std::mutex mutex_;
    x11::Display display_;
    Atom active_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<CursorSystem>> open_x11_cursor(const std::string& display) {
    auto d = x11::Display::open(display);
    if (!d) return base::fail(std::move(d.error()));
    int ev = 0, err = 0;
    if (!XFixesQueryExtension(d->get(), &ev, &err)) return base::fail("the X server has no XFixes");
    return std::unique_ptr<CursorSystem>(new X11Cursor(std::move(*d)));
}

}  // namespace halvern::platform
