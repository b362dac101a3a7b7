#include "platform/input_windows.hpp"

namespace halvern::platform {

bool SimInputWindows::set_foreground_window(WindowId window) {
    requests.push_back(window);
    if (!accept_foreground) return false;
    if (foreground_moves) foreground = window;
    return true;
}

std::optional<WindowAtPoint> SimInputWindows::window_from_point(std::int32_t x, std::int32_t y) {
    for (const Area& a : areas) {
        if (x >= a.rect.left && x < a.rect.right && y >= a.rect.top && y < a.rect.bottom) return a.at;
    }
    return std::nullopt;
}

bool SimInputWindows::no_activate(WindowId window) {
    auto it = refuse_activation.find(window);
    return it != refuse_activation.end() && it->second;
}

std::optional<std::string> SimInputWindows::window_class(WindowId window) {
    auto it = classes.find(window);
    if (it == classes.end()) return std::nullopt;
    return it->second;
}

bool SimInputWindows::is_child(WindowId parent, WindowId window) {
    // Bounded: a scripted cycle ends the walk.
    for (std::size_t step = 0; step <= parents.size(); ++step) {
        auto it = parents.find(window);
        if (it == parents.end()) return false;
        if (it->second == parent) return true;
        window = it->second;
    }
    return false;
}

CaptureWindowRead SimInputWindows::capture_window(WindowId game) {
    auto it = captures.find(game);
    if (it == captures.end()) return CaptureWindowRead{true, std::optional<WindowId>{}};
    return it->second;
}

}  // namespace halvern::platform
