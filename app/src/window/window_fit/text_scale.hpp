#pragma once
// The main window's sizes for a text scale: the page's own text scale from
// its pixel ratio, the scale to size for, the room on the monitor and the
// least size that follows. Sizes are worked out in signed 64-bit integers,
// so a window wider than its work area gives no room rather than a wrap.

#include <cstdint>
#include <optional>
#include <string>

namespace halvern::app::window_fit {

inline constexpr double kMinTextScale = 1.0;
inline constexpr double kMaxTextScale = 2.25;

[[nodiscard]] double clamp_text_scale(double scale);

// The pixel ratio over the display scale, rounded to hundredths and held to
// 1.0-2.25; none unless both are finite and above zero.
[[nodiscard]] std::optional<double> page_text_scale(double ratio, double display_scale);

// Windows' text size as the scale to size for: the percent (none: 100) as a
// factor, or none when it could not be read.
struct TextSizeRead {
    bool failed = false;
    std::optional<std::uint32_t> percent;
};

struct Target {
    std::optional<double> scale;  // none: neither is known
    bool differs = false;         // the page's and Windows' differ by more than 0.02
    double page = 0;              // 0 when unknown
};
[[nodiscard]] Target target_scale(double ratio, double display_scale, const TextSizeRead& windows);

// Physical pixels of the monitor's work area and the window's frame.
struct Place {
    std::int64_t work_width = 0;
    std::int64_t work_height = 0;
    double monitor_scale = 1.0;
    std::int64_t outer_width = 0;
    std::int64_t outer_height = 0;
    std::int64_t inner_width = 0;
    std::int64_t inner_height = 0;
};

// The room on the monitor in logical pixels.
struct Room {
    double width = 0;
    double height = 0;
};
[[nodiscard]] Room room_on_monitor(const Place& place);

struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};
struct Sizes {
    Size least;
    Size size;
};
// The least size 340 x 480 and the size 400 x 600 grown by `scale`, within
// the room but never below the base sizes.
[[nodiscard]] Sizes sizes_for(double scale, const Room& room);

}  // namespace halvern::app::window_fit
