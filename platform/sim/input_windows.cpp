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

}  // namespace halvern::platform
