#pragma once
// A game window's rectangles and the crop of its client area out of a
// captured frame of the whole window. A window stretched by the compositor
// (drawn at another DPI than its monitor's) is cropped a little inside its
// client area, past the reach of the smoothing filter at its edges.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "capture/capturer/game_status.hpp"

namespace halvern::capture {

enum class DpiAwareness : std::uint8_t { unaware, unaware_gdi_scaled, system_aware, per_monitor, per_monitor_v2, unknown };

[[nodiscard]] std::string_view awareness_name(DpiAwareness a);

struct OwnRects {
    ScreenRect window;      // physical pixels
    ScreenRect own_window;  // the window's own logical pixels
    ScreenRect own_client;
};

struct WindowGeometry {
    std::optional<OwnRects> own;
    std::uint32_t window_dpi = 0;   // 0: unknown
    std::uint32_t monitor_dpi = 0;  // 0: unknown
    DpiAwareness awareness = DpiAwareness::unknown;
    ScreenRect bounds;
    ScreenRect client;
    std::optional<std::string> own_failure;
};

enum class CropBasis : std::uint8_t { edges_moved_in, own_client_rect, reported };

struct RealRect {
    double left = 0, top = 0, right = 0, bottom = 0;
};

struct GameCrop {
    CropBasis basis = CropBasis::reported;
    std::string_view why;
    std::optional<RealRect> exact;
    std::optional<double> ratio;
    std::optional<RealRect> edges;
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    ScreenRect on_screen;
    std::uint64_t reported[4] = {0, 0, 0, 0};  // left, top, right, bottom in frame pixels
    std::int64_t inset[4] = {0, 0, 0, 0};
};

struct CropError {
    enum class Kind { frame_too_small, empty, frame_mismatch, outside_frame };
    Kind kind;
    std::uint32_t frame_w = 0, frame_h = 0;
    double sx = 0, sy = 0;
};

[[nodiscard]] std::string crop_error_text(const CropError& e);

[[nodiscard]] std::variant<GameCrop, CropError> compute_game_crop(std::uint32_t frame_w, std::uint32_t frame_h,
                                                                  const WindowGeometry& g);

// Text forms of log fields.
[[nodiscard]] std::string crop_text(const GameCrop& c);     // "WxH+X+Y"
[[nodiscard]] std::string inset_text(const GameCrop& c);    // "l1 t1 r0 b0"
[[nodiscard]] std::string real_rect_text(const RealRect& r);
[[nodiscard]] std::string dpi_text(const WindowGeometry& g);  // "96/144 unaware"

}  // namespace halvern::capture
