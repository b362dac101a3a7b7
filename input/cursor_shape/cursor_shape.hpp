#pragma once
// Describing a cursor shape the session has not seen: the picture's size,
// its hot spot, the box its drawn pixels fill relative to the hot spot,
// whether it is a colour cursor, and the window under the cursor with its
// DPI awareness and DPIs. Always answers; failures are texts inside.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/cursor_shape.hpp"
#include "platform/process_query.hpp"

namespace halvern::input {

struct DrawnBox {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const DrawnBox&, const DrawnBox&) = default;
};

struct ShapeFacts {
    std::optional<DrawnBox> drawn_box;
    std::int32_t width = 0, height = 0;
    std::int32_t hot_x = 0, hot_y = 0;
    bool colour = false;
};

struct WindowUnderCursor {
    std::string owner;
    std::string window_class;
    std::string awareness;
    platform::WindowId handle = 0;
    std::uint32_t window_dpi = 0;
    std::uint32_t monitor_dpi = 0;
};

struct CursorShapeFacts {
    std::variant<WindowUnderCursor, std::string> window;
    std::variant<ShapeFacts, std::string> shape;
};

// `handle` 0: no shape.
[[nodiscard]] CursorShapeFacts capture_cursor_shape(platform::CursorShapeSystem& system,
                                                    platform::ProcessQuery& processes, std::uint64_t handle,
                                                    std::int32_t x, std::int32_t y);

}  // namespace halvern::input
