/*
 * Turns a page's pixel ratio and the system's text size into one scale, and that scale into window
 * sizes that fit the monitor. target_scale chooses the scale, room_on_monitor measures the space
 * in logical pixels, and sizes_for combines the two results. The functions share no state, so the
 * caller carries each result to the next.
 */
#include "app/src/window/window_fit/text_scale.hpp"

#include <algorithm>
#include <cmath>

namespace halvern::app::window_fit {

namespace {

std::int64_t grown(std::int64_t base, double scale, double room) {
    double wanted = std::min(static_cast<double>(base) * scale, room);
    // The base is applied last and so wins over the room: 340 at 2.25 gives 765, in a room of 700
    // it gives 700, and in a room of 0 it stays 340.
    return std::max<std::int64_t>(base, static_cast<std::int64_t>(std::floor(wanted)));
}

}  // namespace

double clamp_text_scale(double scale) { return std::clamp(scale, kMinTextScale, kMaxTextScale); }

std::optional<double> page_text_scale(double ratio, double display_scale) {
    if (!std::isfinite(ratio) || !std::isfinite(display_scale) || ratio <= 0 || display_scale <= 0) return std::nullopt;
    return clamp_text_scale(std::round(ratio / display_scale * 100.0) / 100.0);
}

Target target_scale(double ratio, double display_scale, const TextSizeRead& windows) {
    Target t;
    auto page = page_text_scale(ratio, display_scale);
    t.page = page.value_or(0);
    if (windows.failed) {
        t.scale = page;
        return t;
    }
    t.scale = clamp_text_scale(static_cast<double>(windows.percent.value_or(100)) / 100.0);
    // The small slack keeps a difference of 0.02, such as 1.27 against 1.25, from counting as more
    // through floating-point error.
    t.differs = page && std::abs(*page - *t.scale) > 0.02 + 1e-9;
    return t;
}

Room room_on_monitor(const Place& p) {
    std::int64_t frame_h = std::max<std::int64_t>(p.outer_height - p.inner_height, 0);
    std::int64_t frame_w = std::max<std::int64_t>(p.outer_width - p.inner_width, 0);
    // Half the frame's extra width is given back to the height: 1400 - 40 + 10 / 2 = 1365.
    double height = std::max(0.0, static_cast<double>(p.work_height - frame_h) + static_cast<double>(frame_w) / 2.0);
    double scale = p.monitor_scale > 0 ? p.monitor_scale : 1.0;
    return Room{static_cast<double>(std::max<std::int64_t>(p.work_width, 0)) / scale, height / scale};
}

Sizes sizes_for(double scale, const Room& room) {
    return Sizes{{grown(340, scale, room.width), grown(480, scale, room.height)},
                 {grown(400, scale, room.width), grown(600, scale, room.height)}};
}

}  // namespace halvern::app::window_fit
