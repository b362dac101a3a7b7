// The probe's two readings over X11: a window's XShape input region, and
// XRandR's monitors.

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include "platform/linux/x11_display.hpp"
#include "platform/window_extras.hpp"

namespace halvern::platform {

namespace {

class X11Extras final : public WindowExtras {
public:
    explicit X11Extras(x11::Display display) : display_(std::move(display)) {
        int event = 0, error = 0;
        shape_ = XShapeQueryExtension(display_.get(), &event, &error) != 0;
    }

    bool click_through(WindowId w) override {
        if (!shape_) return false;
        x11::ErrorTrap trap(display_.get());
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(display_.get(), static_cast<Window>(w), ShapeInput, &count, &ordering);
        if (rects) XFree(rects);
        if (!trap.check("XShapeGetRectangles")) return false;
        return count == 0;
    }

    std::vector<WindowRect> monitors() override {
        std::vector<WindowRect> out;
        int n = 0;
        XRRMonitorInfo* info = XRRGetMonitors(display_.get(), DefaultRootWindow(display_.get()), True, &n);
        for (int i = 0; info && i < n; ++i) {
            out.push_back({info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height});
        }
        if (info) XRRFreeMonitors(info);
        if (out.empty()) {
            // No RandR monitors: the whole screen is the one.
            ::Display* dpy = display_.get();
            const int s = DefaultScreen(dpy);
            out.push_back({0, 0, DisplayWidth(dpy, s), DisplayHeight(dpy, s)});
        }
        return out;
    }

private:
    x11::Display display_;
    bool shape_ = false;
};

}  // namespace

base::Result<std::unique_ptr<WindowExtras>> open_x11_window_extras(const std::string& display) {
    auto opened = x11::Display::open(display);
    if (!opened) return std::unexpected(opened.error());
    return std::unique_ptr<WindowExtras>(std::make_unique<X11Extras>(std::move(*opened)));
}

}  // namespace halvern::platform
