#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <mutex>

#include "platform/cursor_shape.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/linux/x11_primary.hpp"

namespace halvern::platform {
namespace {

// Cursor images beyond this are not read (the describer's own bound).
constexpr unsigned kMaxWidth = 1024, kMaxHeight = 2048;
// A window tree deeper than this is not walked further.
constexpr int kMaxDepth = 64;

class X11CursorShapes final : public CursorShapeSystem {
public:
    explicit X11CursorShapes(x11::Display d) : display_(std::move(d)) {}

    base::Result<CursorBitmaps> cursor_bitmaps(std::uint64_t) override {
        std::lock_guard lock(mutex_);
        XFixesCursorImage* img = XFixesGetCursorImage(display_.get());
        if (!img) return base::fail("XFixesGetCursorImage answered nothing");
        CursorBitmaps b;
        b.hot_x = img->xhot;
        b.hot_y = img->yhot;
        const auto w = static_cast<std::int32_t>(img->width), h = static_cast<std::int32_t>(img->height);
        b.mask = BitmapSize{w, h};
        b.has_colour = true;
        b.colour = BitmapSize{w, h};
        if (img->width <= kMaxWidth && img->height <= kMaxHeight) {
            const std::size_t n = static_cast<std::size_t>(img->width) * img->height;
            std::vector<std::uint32_t> colour(n);
            for (std::size_t i = 0; i < n; ++i) colour[i] = static_cast<std::uint32_t>(img->pixels[i]);
            b.colour_pixels = std::move(colour);
            // X has no AND mask: every position is transparent unless its
            // picture draws it.
            b.mask_pixels = std::vector<std::uint32_t>(n, 0x00FFFFFF);
        }
        XFree(img);
        return b;
    }

    std::optional<WindowId> window_from_point(std::int32_t x, std::int32_t y) override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        Window root = DefaultRootWindow(d), current = root, child = 0;
        int cx = 0, cy = 0;
        for (int depth = 0; depth < kMaxDepth; ++depth) {
            if (!XTranslateCoordinates(d, root, current, x, y, &cx, &cy, &child) || child == None) break;
            current = child;
        }
        if (current == root) return std::nullopt;
        return current;
    }

    std::string class_name(WindowId window) override {
        std::lock_guard lock(mutex_);
        ::Display* d = display_.get();
        Window w = window;
        for (int depth = 0; depth < kMaxDepth && w != 0; ++depth) {
            XClassHint hint{};
            if (XGetClassHint(d, w, &hint)) {
                std::string out = hint.res_class ? bounded_utf8(hint.res_class, kClassUnits) : std::string();
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
                return out;
            }
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(d, w, &root, &parent, &children, &n)) break;
            if (children) XFree(children);
            if (parent == root) break;
            w = parent;
        }
        return {};
    }

    std::string awareness(WindowId) override { return "per-monitor aware v2"; }

    std::uint32_t window_dpi(WindowId) override {
        auto dpi = monitor_dpi(0, 0);
        return dpi ? *dpi : 0;
    }

    base::Result<std::uint32_t> monitor_dpi(std::int32_t, std::int32_t) override {
        std::lock_guard lock(mutex_);
        auto dpi = screen_dpi(display_.get());
        if (!dpi) return base::fail("the screen has no physical size");
        return *dpi;
    }

private:
    std::mutex mutex_;
    x11::Display display_;
};

}  // namespace

base::Result<std::unique_ptr<CursorShapeSystem>> open_x11_cursor_shapes(const std::string& display) {
    auto d = x11::Display::open(display);
    if (!d) return base::fail(std::move(d.error()));
    int ev = 0, err = 0;
    if (!XFixesQueryExtension(d->get(), &ev, &err)) return base::fail("the X server has no XFixes");
    return std::unique_ptr<CursorShapeSystem>(new X11CursorShapes(std::move(*d)));
}

}  // namespace halvern::platform
