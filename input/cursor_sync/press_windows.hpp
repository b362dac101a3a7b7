#pragma once
// The windows around a mouse button change, for the diagnostics of the
// button watch: the buttons the system holds down, the window capturing the
// game's mouse, the window under the cursor and the window in front, each
// described by its handle, class and relation to the game. Reads only; no
// lock is taken.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/cursor.hpp"
#include "platform/input_windows.hpp"
#include "platform/process_query.hpp"

namespace halvern::input {

struct PressWindowFacts {
    // Left 1, right 2, middle 4, as the system reports them down.
    std::uint8_t buttons = 0;
    // Absent when the description was not asked for.
    std::optional<std::string> capture;
    std::optional<std::string> under;
    std::optional<std::string> foreground;
};

class PressWindows {
public:
    PressWindows(platform::InputWindows& windows, platform::CursorSystem& cursor, platform::ProcessQuery& processes)
        : windows_(windows), cursor_(cursor), processes_(processes) {}

    // The buttons always; the three windows only when `enabled`.
    [[nodiscard]] PressWindowFacts describe_press_windows(std::optional<platform::WindowId> game, bool enabled);
    // "none", or the handle in hexadecimal, the class name and the relation
    // to the game in parentheses.
    [[nodiscard]] std::string describe_window(std::optional<platform::WindowId> window,
                                              std::optional<platform::WindowId> game, std::uint32_t game_pid);

private:
    platform::InputWindows& windows_;
    platform::CursorSystem& cursor_;
    platform::ProcessQuery& processes_;
};

}  // namespace halvern::input
