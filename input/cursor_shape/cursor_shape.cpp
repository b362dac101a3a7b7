#include "input/cursor_shape/cursor_shape.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "input/keys/window_process.hpp"

namespace halvern::input {
namespace {

constexpr const char* kTarget = "halvern_input::cursor_shape::system";

std::int32_t limited(std::uint32_t v) {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
}

// The pixels of a bitmap of `width` × `lines`, within the bounds a read allows.
base::Result<const std::vector<std::uint32_t>*> read_bitmap_pixels(
    const base::Result<std::vector<std::uint32_t>>& pixels, std::int32_t width, std::int32_t lines) {
    if (width < 1 || width > 1024 || lines < 1 || lines > 2048) {
        return base::fail(fmt::format("a {}x{} bitmap is not read", width, lines));
    }
    if (!pixels) return base::fail(pixels.error());
    return &*pixels;
}

std::uint32_t at(const std::vector<std::uint32_t>& p, std::size_t i) { return i < p.size() ? p[i] : 0; }

std::optional<DrawnBox> drawn_box(const platform::CursorBitmaps& b, std::int32_t pw, std::int32_t ph,
                                  const std::vector<std::uint32_t>& mask, const std::vector<std::uint32_t>* colour,
                                  std::int32_t hot_x, std::int32_t hot_y) {
    const std::size_t cells = static_cast<std::size_t>(pw) * static_cast<std::size_t>(ph);
    bool alpha = false;
    if (b.has_colour && colour) {
        for (std::size_t i = 0; i < cells && !alpha; ++i) alpha = (at(*colour, i) >> 24) != 0;
    }
    std::optional<DrawnBox> box;
    for (std::int32_t r = 0; r < ph; ++r) {
        for (std::int32_t c = 0; c < pw; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * pw + c;
            bool drawn = false;
            if (b.has_colour && colour) {
                drawn = alpha ? (at(*colour, i) >> 24) != 0
                              : (at(mask, i) & 0xFFFFFF) == 0 || (at(*colour, i) & 0xFFFFFF) != 0;
            } else {
                const std::size_t x = (static_cast<std::size_t>(r) + ph) * pw + c;
                drawn = (at(mask, i) & 0xFFFFFF) == 0 || (at(mask, x) & 0xFFFFFF) != 0;
            }
            if (!drawn) continue;
            const DrawnBox here{c - hot_x, r - hot_y, c - hot_x, r - hot_y};
            if (!box) {
                box = here;
            } else {
                box->left = std::min(box->left, here.left);
                box->top = std::min(box->top, here.top);
                box->right = std::max(box->right, here.right);
                box->bottom = std::max(box->bottom, here.bottom);
            }
        }
    }
    return box;
}

std::variant<ShapeFacts, std::string> describe_shape(platform::CursorShapeSystem& system, std::uint64_t handle) {
    if (handle == 0) return std::string("no shape");
    auto bitmaps = system.cursor_bitmaps(handle);
    if (!bitmaps) return "GetIconInfo: " + bitmaps.error().display();
    const auto& b = *bitmaps;
    if (!b.mask || (b.has_colour && !b.colour)) return std::string("GetObjectW on the cursor's bitmap answered nothing");
    const std::int32_t mw = b.mask->width, mh = b.mask->height;
    const std::int32_t pw = b.has_colour ? b.colour->width : mw;
    const std::int32_t ph = b.has_colour ? b.colour->height : mh / 2;
    ShapeFacts f;
    f.width = pw;
    f.height = ph;
    f.colour = b.has_colour;
    f.hot_x = limited(b.hot_x);
    f.hot_y = limited(b.hot_y);
    std::optional<std::string> reason;
    const std::vector<std::uint32_t>* mask = nullptr;
    const std::vector<std::uint32_t>* colour = nullptr;
    if (!b.screen_dc) {
        reason = "GetDC(None) answered no DC";
    } else if (mw != pw) {
        reason = fmt::format("the mask is {}x{}, the picture {}x{}", mw, mh, pw, ph);
    } else if (auto m = read_bitmap_pixels(b.mask_pixels, mw, mh); !m) {
        reason = m.error().display();
    } else {
        mask = *m;
        if (b.has_colour) {
            if (auto c = read_bitmap_pixels(b.colour_pixels, mw, ph); !c) {
                reason = c.error().display();
            } else {
                colour = *c;
            }
        }
    }
    if (reason) {
        HLOG_DEBUG(kTarget, "cursor shape: its pixels could not be read; its drawn box is unknown", {"error", *reason},
                   {"shape", fmt::format("0x{:x}", handle)});
        return f;
    }
    f.drawn_box = drawn_box(b, pw, ph, *mask, colour, f.hot_x, f.hot_y);
    return f;
}

}  // namespace

CursorShapeFacts capture_cursor_shape(platform::CursorShapeSystem& system, platform::ProcessQuery& processes,
                                      std::uint64_t handle, std::int32_t x, std::int32_t y) {
    CursorShapeFacts out;
    out.shape = describe_shape(system, handle);
    const auto window = system.window_from_point(x, y);
    if (!window) {
        out.window = fmt::format("no window at {},{}", x, y);
        return out;
    }
    WindowUnderCursor w;
    w.handle = *window;
    w.owner = window_owner_text(processes, *window);
    w.window_class = system.class_name(*window);
    if (w.window_class.empty()) w.window_class = "unknown";
    w.awareness = system.awareness(*window);
    w.window_dpi = system.window_dpi(*window);
    if (auto dpi = system.monitor_dpi(x, y)) {
        w.monitor_dpi = *dpi;
    } else {
        HLOG_DEBUG(kTarget, "cursor shape: the monitor's DPI is unreadable", {"error", dpi.error().display()});
    }
    out.window = std::move(w);
    return out;
}

}  // namespace halvern::input
