#pragma once
// What describing a cursor shape asks of the system: the shape's bitmaps
// (hot spot, mask and colour picture, their sizes and pixels) and the
// window under a point with its class, DPI awareness and DPIs. Over X11 the
// shape is the XFixes cursor image (always a colour picture with alpha, its
// mask transparent), the window under a point is the deepest window of the
// root's child chain there, its class the WM_CLASS of it or its nearest
// ancestor, every window per-monitor aware v2 at the monitor's DPI.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/windows.hpp"

namespace halvern::platform {

struct BitmapSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// A shape's bitmaps as handed over for one description.
struct CursorBitmaps {
    std::uint32_t hot_x = 0, hot_y = 0;
    std::optional<BitmapSize> mask;  // none: its size could not be read
    bool has_colour = false;
    std::optional<BitmapSize> colour;
    // The pixels (0xAARRGGBB, row after row) of `lines` lines of `width`
    // columns, or the reason they cannot be read.
    base::Result<std::vector<std::uint32_t>> mask_pixels = std::vector<std::uint32_t>{};
    base::Result<std::vector<std::uint32_t>> colour_pixels = std::vector<std::uint32_t>{};
    bool screen_dc = true;  // a screen DC could be had for reading
};

class CursorShapeSystem {
public:
    virtual ~CursorShapeSystem() = default;
    // The bitmaps of shape `handle`, or the system's message.
    [[nodiscard]] virtual base::Result<CursorBitmaps> cursor_bitmaps(std::uint64_t handle) = 0;
    [[nodiscard]] virtual std::optional<WindowId> window_from_point(std::int32_t x, std::int32_t y) = 0;
    // Empty when unreadable.
    [[nodiscard]] virtual std::string class_name(WindowId window) = 0;
    [[nodiscard]] virtual std::string awareness(WindowId window) = 0;
    [[nodiscard]] virtual std::uint32_t window_dpi(WindowId window) = 0;
    [[nodiscard]] virtual base::Result<std::uint32_t> monitor_dpi(std::int32_t x, std::int32_t y) = 0;
};

[[nodiscard]] base::Result<std::unique_ptr<CursorShapeSystem>> open_x11_cursor_shapes(const std::string& display = "");

class SimCursorShapeSystem final : public CursorShapeSystem {
public:
    std::map<std::uint64_t, base::Result<CursorBitmaps>> shapes;
    std::optional<WindowId> window = 7;
    std::string cls = "GameWindow";
    std::string aware = "per-monitor aware v2";
    std::uint32_t dpi = 96;
    base::Result<std::uint32_t> monitor = 96u;

    base::Result<CursorBitmaps> cursor_bitmaps(std::uint64_t handle) override;
    std::optional<WindowId> window_from_point(std::int32_t, std::int32_t) override { return window; }
    std::string class_name(WindowId) override { return cls; }
    std::string awareness(WindowId) override { return aware; }
    std::uint32_t window_dpi(WindowId) override { return dpi; }
    base::Result<std::uint32_t> monitor_dpi(std::int32_t, std::int32_t) override { return monitor; }
};

}  // namespace halvern::platform
