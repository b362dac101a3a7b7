#include "app/src/helper/driver_hint/presence.hpp"

#include <vector>

#include <fmt/format.h>

#include "app/src/helper/driver_hint/covered_area.hpp"
#include "base/log/log.hpp"

namespace halvern::app::driver_hint {

namespace {

Rect rect_of(const platform::WindowRect& r) { return {r.left, r.top, r.right, r.bottom}; }

bool overlaps(const Rect& a, const Rect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

std::optional<platform::WindowRect> window_bounds(platform::WindowSystem& windows, platform::WindowId w) {
    if (auto b = windows.bounds(w)) return b;
    if (auto rects = windows.window_rects(w)) return rects->client;
    return std::nullopt;
}

MainWindowPresence main_window_uncovered_share(platform::WindowId main, const ProbeDesk& desk) {
    auto& windows = *desk.windows;
    if (windows.cloaked(main).value_or(false)) return MainWindowPresence::not_on_screen("cloaked (on another virtual desktop)");
    const auto bounds = window_bounds(windows, main);
    if (!bounds) return MainWindowPresence::not_on_screen("its bounds could not be read");
    const Rect w = rect_of(*bounds);
    bool on_monitor = false;
    for (const auto& monitor : desk.extras ? desk.extras->monitors() : std::vector<platform::WindowRect>{}) {
        const Rect m = rect_of(monitor);
        // An empty window is on the monitor that holds its corner.
        const bool corner = m.left <= w.left && w.left < m.right && m.top <= w.top && w.top < m.bottom;
        on_monitor = on_monitor || overlaps(m, w) || corner;
    }
    if (!on_monitor) return MainWindowPresence::not_on_screen("on no monitor");

    std::size_t walked = 0;
    std::vector<Rect> covering;
    if (auto list = windows.top_level_windows()) {
        std::size_t at = 0;
        while (at < list->size() && (*list)[at] != main) ++at;
        if (at == list->size()) at = 0;  // not listed: nothing known above it
        for (std::size_t i = at; i-- > 0 && walked < kMostWalked;) {
            ++walked;
            const auto other = (*list)[i];
            if (!windows.visible(other) || windows.minimized(other)) continue;
            if (desk.extras && desk.extras->click_through(other)) continue;
            if (windows.cloaked(other).value_or(false)) continue;
            if (desk.own_pid != 0 && windows.window_pid(other) == desk.own_pid) continue;
            if (auto b = window_bounds(windows, other)) covering.push_back(rect_of(*b));
        }
    }
    const std::uint32_t pct = visible_pct(w, covered_area(w, covering));
    HLOG_TRACE(kTarget, "driver toast: the main window's share left uncovered",
               {"walked", static_cast<std::int64_t>(walked)}, {"covering", static_cast<std::int64_t>(covering.size())},
               {"visible_pct", static_cast<std::int64_t>(pct)});
    if (pct >= 50) return {true, pct, {}};
    return MainWindowPresence::not_on_screen("covered by other windows");
}

MainWindowPresence main_window_on_screen(platform::shell::AppHandle& app,
                                         const std::function<std::optional<ProbeDesk>()>& desk) {
    auto* window = app.get_window("main");
    if (!window) return MainWindowPresence::not_on_screen("there is no main window");
    auto visible = window->is_visible();
    if (!visible) {
        HLOG_DEBUG(kTarget, fmt::format("driver toast: the main window's visibility unknown: {}", visible.error().display()));
        return MainWindowPresence::not_on_screen("its visibility could not be read");
    }
    if (!*visible) return MainWindowPresence::not_on_screen("hidden (in the tray)");
    // The shell reads minimized through the desktop, so the handle comes first.
    auto handle = window->native_handle();
    if (!handle) {
        HLOG_DEBUG(kTarget, fmt::format("driver toast: the main window's handle unknown: {}", handle.error().display()));
        return MainWindowPresence::not_on_screen("its handle could not be read");
    }
    auto reading = desk ? desk() : std::nullopt;
    if (!reading || !reading->windows) {
        HLOG_DEBUG(kTarget, "driver toast: whether the main window is minimized unknown: the desktop cannot be read");
        return MainWindowPresence::not_on_screen("whether it is minimized could not be read");
    }
    if (reading->windows->minimized(*handle)) return MainWindowPresence::not_on_screen("minimized");
    return main_window_uncovered_share(*handle, *reading);
}

}  // namespace halvern::app::driver_hint
