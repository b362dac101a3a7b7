/*
 * Sizes the main window for the desktop's text size and keeps it inside its monitor's work area.
 * At start the monitor and the window's place are read, the text size becomes a set of sizes,
 * these are applied, the place is read again, and fit_main_window moves or shortens the window.
 * Places and work areas are in physical pixels, while sizes given to the window and least heights
 * are logical, so the monitor's scale converts between them. The scale applied is kept in
 * MainWindowText, where the ratio command compares later reports with it. Failed readings and
 * window calls are logged, not thrown or returned as errors.
 */
#include "app/src/window/window_fit/fit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/src/ground/window_state/window_state.hpp"
#include "app/src/window/window_fit/log_target.hpp"
#include "app/src/window/window_fit/text_scale.hpp"
#include "base/log/log.hpp"

namespace halvern::app::window_fit {

namespace shell = platform::shell;

namespace {

// Text scales up to this one leave the window's sizes alone. Readings are whole percents, so 100 %
// stays below it and 101 % (1.01) already counts as larger.
constexpr double kCountsAsHundred = 1.005;

// Narrows by clamping, so that a value out of range ends at the nearest limit instead of wrapping:
// a width of -5 becomes 0 as std::uint32_t.
template <class T>
T held(std::int64_t v) {
    return static_cast<T>(std::clamp<std::int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// The base times the scale, cut to the room and rounded down, yet never below the base. With base
// 480 and scale 2.25 the wish is 1080; a room of 697 gives 697, and a room of 69 gives 480. A NaN
// room sets no cap.
double limit(double base, double scale, double room) {
    double wanted = base * scale;
    if (!std::isnan(room)) wanted = std::min(wanted, room);
    return std::max(std::floor(wanted), base);
}

std::string name_text(const Monitor& m) { return m.name.value_or("-"); }

}  // namespace

std::string debug_text(const Rect& r) {
    return fmt::format("Rect {{ x: {}, y: {}, width: {}, height: {} }}", r.x, r.y, r.width, r.height);
}

std::string debug_text(const Placed& p) {
    return fmt::format("Placed {{ x: {}, y: {}, outer_width: {}, outer_height: {}, inner_width: {}, inner_height: {} }}",
                       p.x, p.y, p.outer_width, p.outer_height, p.inner_width, p.inner_height);
}

std::string debug_text(const std::optional<Placed>& p) { return p ? debug_text(*p) : std::string("None"); }

// Half of what the outer width has over the inner one: 8 for 416 over 400. An outer width below
// the inner one gives 0.
std::int64_t side_border(const Placed& p) {
    return p.outer_width < p.inner_width ? 0 : (std::int64_t{p.outer_width} - p.inner_width) / 2;
}

// The height difference holds the visible frame and an invisible border at the bottom, taken to be
// as thick as a side border, so one border comes off: 639 - 600 - 8 = 31.
std::int64_t frame_height(const Placed& p) {
    return std::max<std::int64_t>(std::int64_t{p.outer_height} - p.inner_height, 0) - side_border(p);
}

TextScaleSizes text_scale_sizes(double s, const Monitor& monitor, const Placed& placed) {
    double room_width = static_cast<double>(monitor.work.width) / monitor.scale;
    // The sizes are those of the client area, so the frame's share comes off the work area first.
    // A frame taller than the work area leaves a room of 0, not a negative one.
    double room_height =
        static_cast<double>(std::max<std::int64_t>(0, std::int64_t{monitor.work.height} - frame_height(placed))) /
        monitor.scale;
    TextScaleSizes out;
    out.min_width = limit(340, s, room_width);
    out.min_height = limit(480, s, room_height);
    out.width = limit(400, s, room_width);
    out.height = limit(600, s, room_height);
    // Rounding down alone loses less than 1, so a height a whole pixel or more under its wish was
    // cut by the room. A width cut to the room does not set the flag.
    out.capped = out.height + 1 <= 600 * s || out.min_height + 1 <= 480 * s;
    return out;
}

double text_scale_of(const base::Result<std::optional<std::uint32_t>>& reading) {
    if (!reading) {
        HLOG_DEBUG(kTarget, fmt::format("main window: Windows' text size not read ({}); sized at 100 %",
                                        reading.error().display()));
        return 1.0;
    }
    // No value is an ordinary answer and, unlike a failed reading, is not logged.
    if (!*reading) return 1.0;
    return clamp_text_scale(static_cast<double>(**reading) / 100.0);
}

// Gives the percentage as it was read, without the clamp that text_scale_of applies.
std::string windows_text_size_label(const base::Result<std::optional<std::uint32_t>>& reading) {
    if (!reading) return "unread: " + reading.error().display();
    return fmt::format("{}%", reading->value_or(100));
}

std::optional<Monitor> main_window_monitor(const shell::Window& window) {
    auto current = window.current_monitor();
    if (!current) {
        HLOG_DEBUG(kTarget, fmt::format("main window: its monitor: {}", current.error().display()));
        return std::nullopt;
    }
    std::optional<shell::MonitorInfo> found = *current;
    // The primary monitor is asked only when the first query worked and named no monitor; a failed
    // query has already ended the search.
    if (!found) {
        auto primary = window.primary_monitor();
        if (!primary) {
            HLOG_DEBUG(kTarget, fmt::format("main window: primary monitor: {}", primary.error().display()));
            return std::nullopt;
        }
        if (!*primary) {
            HLOG_DEBUG(kTarget, "main window: no monitor known");
            return std::nullopt;
        }
        found = *primary;
    }
    // A scale that is not above 0 becomes 1.0, because the sizing and the fit divide by it.
    return Monitor{found->name,
                   Rect{held<std::int32_t>(found->x), held<std::int32_t>(found->y), held<std::uint32_t>(found->width),
                        held<std::uint32_t>(found->height)},
                   found->scale > 0 ? found->scale : 1.0};
}

std::optional<Placed> read_main_window_place(const shell::Window& window) {
    auto position = window.outer_position();
    auto outer = window.outer_size();
    auto inner = window.inner_size();
    // The place is usable only with all three readings. In the log line a reading that worked
    // shows as "none", so the failed one stands out.
    if (!position || !outer || !inner) {
        auto err = [](const auto& r) { return r ? std::string("none") : r.error().display(); };
        HLOG_DEBUG(kTarget, "main window: its place unknown", {"position", err(position)}, {"outer", err(outer)},
                   {"inner", err(inner)});
        return std::nullopt;
    }
    return Placed{held<std::int32_t>(position->first), held<std::int32_t>(position->second),
                  held<std::uint32_t>(outer->first),    held<std::uint32_t>(outer->second),
                  held<std::uint32_t>(inner->first),    held<std::uint32_t>(inner->second)};
}

// A refused least size does not stop the size from being set. The casts to int lose nothing on
// sizes from text_scale_sizes, which are whole numbers.
void size_for_text_scale(shell::Window& window, const TextScaleSizes& sizes, bool set_size) {
    if (auto r = window.set_min_size(static_cast<int>(sizes.min_width), static_cast<int>(sizes.min_height)); !r) {
        HLOG_WARN(kTarget, fmt::format("main window: least size not set for the text size: {}", r.error().display()),
                  {"min_width", sizes.min_width}, {"min_height", sizes.min_height});
    }
    if (!set_size) return;
    if (auto r = window.set_size(sizes.width, sizes.height); !r) {
        HLOG_WARN(kTarget, fmt::format("main window: size not set for the text size: {}", r.error().display()),
                  {"width", sizes.width}, {"height", sizes.height});
    }
}

// Works only from the monitor and place passed in and reads nothing again, so both must be
// current. least_inner_height is logical, unlike the physical pixels of the other two.
void fit_main_window(shell::Window& window, const Monitor& monitor, const Placed& placed, double least_inner_height,
                     std::string_view when) {
    const Rect& work = monitor.work;
    const std::int64_t sb = side_border(placed);
    const std::int64_t fh = frame_height(placed);
    const std::int64_t x = placed.x, y = placed.y;
    const std::int64_t wx = work.x, wy = work.y, ww = work.width, wh = work.height;
    // 1. inside: left where it is
    if (y >= wy && y + placed.outer_height - sb <= wy + wh && x + sb >= wx && x + placed.outer_width - sb <= wx + ww) {
        // The test above lets the invisible borders hang over the edges: with borders of 8 and a
        // work area from 0 to 1040, a window 639 tall may sit as low as y 409, and its x may be
        // -8.
        HLOG_DEBUG(kTarget, fmt::format("main window inside the work area ({}): left where it is", when),
                   {"monitor", name_text(monitor)}, {"scale", monitor.scale}, {"work", debug_text(work)},
                   {"window", debug_text(placed)}, {"min_inner_height", least_inner_height});
        return;
    }
    // 2.-3. the tallest client area that fits
    const double scale = monitor.scale;
    const std::int64_t room = wh - fh;
    std::int64_t inner = placed.inner_height;
    double logical_inner = static_cast<double>(placed.inner_height) / scale;
    bool shortened = false;
    if (room < inner) {
        shortened = true;
        // The least height wins over the room, so the window may still reach below the work area:
        // at scale 1 a room of 469 and a least height of 720 give 720. The next line rounds down
        // to logical pixels and so needs its own lower bound.
        inner = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(scale * least_inner_height)), room);
        logical_inner = std::max(std::floor(static_cast<double>(inner) / scale), least_inner_height);
    }
    // 4.-6. centred, the visible left edge never left of the work area
    std::int64_t nx = std::max(wx - sb, wx + (ww - std::int64_t{placed.outer_width}) / 2);
    // Centres the visible height, frame and client area, without the bottom border. When that is
    // taller than the work area the offset turns negative, and the max keeps the top edge in view.
    std::int64_t ny = std::max(wy, wy + (wh - (fh + inner)) / 2);
    nx = std::clamp<std::int64_t>(nx, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    ny = std::min<std::int64_t>(ny, std::numeric_limits<std::int32_t>::max());
    // The height shortened to the room.
    if (shortened) {
        // The width is handed back unchanged, so nx, worked out from the old outer width, still
        // holds. After a refusal the move is tried all the same.
        if (auto r = window.set_size(static_cast<double>(placed.inner_width) / scale, logical_inner); !r) {
            HLOG_WARN(kTarget, fmt::format("main window not made shorter to fit the screen: {}", r.error().display()),
                      {"height", logical_inner});
        }
    }
    // Moved inside the screen.
    if (auto r = window.set_position(nx, ny); !r) {
        HLOG_WARN(kTarget, fmt::format("main window not moved to fit the screen: {}", r.error().display()), {"x", nx},
                  {"y", ny});
        // The line below says that the window was centred, which would be untrue here.
        return;
    }
    HLOG_INFO(kTarget,
              fmt::format("main window did not fit the work area ({}): centred{}", when, shortened ? ", made shorter" : ""),
              {"monitor", name_text(monitor)}, {"scale", scale}, {"work", debug_text(work)},
              {"window", debug_text(placed)}, {"x", nx}, {"y", ny}, {"inner_height", logical_inner},
              {"min_inner_height", least_inner_height}, {"shortened", shortened});
}

void fit_main_window_at_start(shell::AppHandle& app, const TextSizeReader& read_text_size) {
    shell::Window* window = app.get_window("main");
    if (!window) {
        HLOG_WARN(kTarget, "main window not fitted to the screen: no main window");
        return;
    }
    auto monitor = main_window_monitor(*window);
    if (!monitor) {
        HLOG_DEBUG(kTarget, "main window not fitted to the screen: no monitor");
        return;
    }
    auto placed = read_main_window_place(*window);
    if (!placed) {
        HLOG_DEBUG(kTarget, "main window not fitted to the screen: its place unknown");
        return;
    }
    // An empty reader is not called, since calling an empty std::function throws.
    double s = text_scale_of(read_text_size ? read_text_size() : base::Result<std::optional<std::uint32_t>>());
    double least = 480;
    if (s <= kCountsAsHundred) {
        HLOG_DEBUG(kTarget, "main window: Windows' text size is 100 %; the shell configuration's sizes stay as they are",
                   {"text_scale", s});
    } else {
        auto sizes = text_scale_sizes(s, *monitor, *placed);
        double room_width = static_cast<double>(monitor->work.width) / monitor->scale;
        double room_height =
            static_cast<double>(std::max<std::int64_t>(0, std::int64_t{monitor->work.height} - frame_height(*placed))) /
            monitor->scale;
        size_for_text_scale(*window, sizes, true);
        // The sizing may have changed the outer and inner sizes that the fit calculates with. If
        // this reading fails, the earlier place is used.
        if (auto again = read_main_window_place(*window)) placed = again;
        HLOG_INFO(kTarget,
                  "main window sized for Windows' text size: its page has the CSS px of 100 % (as far as the work area "
                  "allows)",
                  {"text_scale", s}, {"scale", monitor->scale}, {"room_width", room_width},
                  {"room_height", room_height},
                  {"min_width", sizes.min_width}, {"min_height", sizes.min_height}, {"width", sizes.width},
                  {"height", sizes.height}, {"capped", sizes.capped}, {"window", debug_text(*placed)});
        // Keeps the fit from shortening the window below the least size just set.
        least = sizes.min_height;
    }
    if (auto text = app.state<desktop::MainWindowText>()) {
        std::lock_guard lock(text->mutex);
        // Written at 100 % too, so the ratio command has a starting scale to compare with. The
        // lock ends with this block, before the window is moved.
        text->sized_for = std::max(s, 1.0);
    }
    fit_main_window(*window, *monitor, *placed, least, "first show");
}

}  // namespace halvern::app::window_fit
