#pragma once
// The window queries and requests of the input backend's game guard: the
// window in front and the request to bring a window there, the window under
// a screen pixel with its top-level window, whether a window refuses
// activation, the primary monitor's size and the Mouse Keys setting; for the
// diagnostics of a button change, the buttons the system holds down, a
// window's class, whether one window lies inside another and the window
// that captures the game's mouse. Over X11: _NET_ACTIVE_WINDOW (read, and
// the EWMH request to activate, read back for a bounded while), the
// pointer's child chain under the root, WM_HINTS' input flag, XRandR's
// primary output, the XKB MouseKeys control, XQueryPointer's button mask,
// WM_CLASS and the window tree. X11 tells no client which window holds a
// pointer grab, so the capture window is unreadable there.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/system_input.hpp"
#include "platform/windows.hpp"

namespace halvern::platform {

struct WindowAtPoint {
    WindowId window = 0;
    WindowId top_level = 0;  // the window itself when it has no ancestor
};

// The buttons held down, as a mask.
namespace button_bit {
inline constexpr std::uint8_t kLeft = 1;
inline constexpr std::uint8_t kRight = 2;
inline constexpr std::uint8_t kMiddle = 4;
}  // namespace button_bit

// The window capturing the mouse for the game window's thread.
struct CaptureWindowRead {
    // The game's window is gone (it has no thread to ask).
    bool window_gone = false;
    // The capture window (none: no window captures), or why it cannot be
    // read.
    base::Result<std::optional<WindowId>> capture = std::optional<WindowId>{};
};

class InputWindows {
public:
    virtual ~InputWindows() = default;
    [[nodiscard]] virtual std::optional<WindowId> foreground_window() = 0;
    // Asks for `window` to be brought to the front; whether the request was
    // accepted (the window manager may still refuse it).
    [[nodiscard]] virtual bool set_foreground_window(WindowId window) = 0;
    // None when no window lies there.
    [[nodiscard]] virtual std::optional<WindowAtPoint> window_from_point(std::int32_t x, std::int32_t y) = 0;
    // The window takes no activation from a click.
    [[nodiscard]] virtual bool no_activate(WindowId window) = 0;
    [[nodiscard]] virtual ScreenSize primary_screen() = 0;
    // Whether Mouse Keys is on, or the system's error.
    [[nodiscard]] virtual base::Result<bool> mouse_keys_on() = 0;
    // The left, right and middle buttons the system reports down
    // (`button_bit`); 0 when it cannot be read.
    [[nodiscard]] virtual std::uint8_t buttons_down() = 0;
    // The window's class name (at most 256 characters), or none when it
    // cannot be read.
    [[nodiscard]] virtual std::optional<std::string> window_class(WindowId window) = 0;
    // `window` lies inside `parent` (a descendant, not the window itself).
    [[nodiscard]] virtual bool is_child(WindowId parent, WindowId window) = 0;
    [[nodiscard]] virtual CaptureWindowRead capture_window(WindowId game) = 0;
};

// The X server's windows; one connection for the calling thread. The
// request to the front waits at most `settle` for the window to show there.
[[nodiscard]] base::Result<std::unique_ptr<InputWindows>> open_x11_input_windows(
    const std::string& display = "", std::chrono::milliseconds settle = std::chrono::milliseconds(50));

// Scripted windows: rectangles front first, the window in front, and what
// the next request to the front does.
class SimInputWindows final : public InputWindows {
public:
    struct Area {
        WindowRect rect;
        WindowAtPoint at;
    };
    std::vector<Area> areas;  // the front one first
    std::optional<WindowId> foreground;
    bool accept_foreground = true;
    bool foreground_moves = true;  // an accepted request brings the window in front
    std::map<WindowId, bool> refuse_activation;
    ScreenSize screen{1920, 1080};
    base::Result<bool> mouse_keys = false;
    std::vector<WindowId> requests;
    std::uint8_t buttons = 0;
    std::map<WindowId, std::string> classes;      // a window without one is unreadable
    std::map<WindowId, WindowId> parents;         // child to parent
    std::map<WindowId, CaptureWindowRead> captures;  // by game window; unknown windows are gone

    std::optional<WindowId> foreground_window() override { return foreground; }
    bool set_foreground_window(WindowId window) override;
    std::optional<WindowAtPoint> window_from_point(std::int32_t x, std::int32_t y) override;
    bool no_activate(WindowId window) override;
    ScreenSize primary_screen() override { return screen; }
    base::Result<bool> mouse_keys_on() override { return mouse_keys; }
    std::uint8_t buttons_down() override { return buttons; }
    std::optional<std::string> window_class(WindowId window) override;
    bool is_child(WindowId parent, WindowId window) override;
    CaptureWindowRead capture_window(WindowId game) override;
};

}  // namespace halvern::platform
