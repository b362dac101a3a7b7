/*
 * Answers the own-window guard's questions from three platform objects, with one mutex held for
 * the whole of each reading. The opening function needs all three on the same display and passes
 * on the first error, and the wrapper after it turns that error into a warning and a null reader.
 */
#include "core/session/session/window_reader.hpp"

#include "base/log/log.hpp"

namespace halvern::core::session {

// A press is judged by the window under the pointer, anything else by the window in front, since
// keys go there whatever the pointer is over.
std::optional<own_windows::WindowAt> DesktopWindowReader::window_under_press(bool press) {
    std::lock_guard lock(mutex_);
    std::optional<platform::WindowId> window;
    if (press) {
        auto pointer = cursor_->cursor();
        if (!pointer) return std::nullopt;
        auto at = input_->window_from_point(pointer->x, pointer->y);
        if (!at) return std::nullopt;
        window = at->top_level;
    } else {
        window = input_->foreground_window();
    }
    // Handle 0 counts as no window, the same as an empty reading.
    if (!window || *window == 0) return std::nullopt;
    return own_windows::WindowAt{*window, windows_->window_pid(*window), input_->no_activate(*window)};
}

std::uint8_t DesktopWindowReader::mouse_keys_on() {
    std::lock_guard lock(mutex_);
    auto on = input_->mouse_keys_on();
    // Three answers: 0 off, 1 on, 2 not readable. A caller must not test it as a boolean, as 2
    // would pass for on.
    if (!on) return 2;
    return *on ? 1 : 0;
}

std::optional<bool> DesktopWindowReader::window_shown(own_windows::WindowHandle window) {
    std::lock_guard lock(mutex_);
    return windows_->visible(window);
}

base::Result<std::shared_ptr<own_windows::WindowReader>> open_desktop_window_reader(const std::string& display) {
    auto cursor = platform::open_x11_cursor(display);
    // The context tells which of the three parts failed to open.
    if (!cursor) return base::fail(std::move(cursor.error()).context("the pointer"));
    auto input = platform::open_x11_input_windows(display);
    if (!input) return base::fail(std::move(input.error()).context("the window in front"));
    auto windows = platform::open_x11_windows(display);
    if (!windows) return base::fail(std::move(windows.error()).context("the windows' processes"));
    return std::shared_ptr<own_windows::WindowReader>(
        std::make_shared<DesktopWindowReader>(std::move(*cursor), std::move(*input), std::move(*windows)));
}

std::shared_ptr<own_windows::WindowReader> desktop_window_reader(const std::string& display) {
    auto reader = open_desktop_window_reader(display);
    if (reader) return std::move(*reader);
    HLOG_WARN("halvern_core::own_windows",
              "own windows: the desktop's windows cannot be read; sessions run without the own-window watch",
              {"error", reader.error().display()});
    // Callers have to expect null here.
    return nullptr;
}

}  // namespace halvern::core::session
